// Tests of the daemon's stored values, killall, ping, noop and the springboard mark, and of backup and
// restore called on the daemon directly: encrypted copies, refused damaged files, the Cloud Print
// accounts' part, and the files a client of the service API may name.
#include "daemon_win32.h"

#include "cloudprint.h"
#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Failure guard only.
constexpr std::uint64_t values_guard_ms = 30000;

using tavrel_test::the_daemon;

using tavrel_test::read_file;

// Every call looks the configuration row up again through the database, so a test sees what the
// daemon last saved rather than an older copy.
smart_ref<configuration> settings() {
    return rivlet::database::object::find<configuration>();
}

// The "gcp" namespace an answering account stands for; never saved.
smart_ref<tavrel::nomspace> cloud_row(std::int64_t oid) {
    // The row is built from a gcp URL and given the oid the test chose, so two accounts can be
    // told apart by their key in the manager's map.
    const auto row = rivlet::make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=unused");
    row->oid = oid;
    row->proxy_id = "tavrel-test";
    return row;
}

// A Cloud Print account that answers backup and clear at once with a set status. Make it as in a
// backup run, so that it never calls the cloud by itself.
class answering_account : public cloudprint::account {
public:
    // The base account is built from the unsaved row that cloud_row makes; answer_ is the status
    // that every backup and clear reports.
    answering_account(std::int64_t oid, rivlet::status answer) : account(cloud_row(oid)), answer_(answer) {}

    // The three notifications are emptied so that changes made during a test never reach the
    // account's own handling.
    void service_was_updated(std::int64_t) override {}
    void service_was_deleted(std::int64_t) override {}
    void namespace_was_updated() override {}
    // The completion runs before backup returns, so wait_for sees the status at once and never
    // runs the loop for it.
    void backup(std::function<void(rivlet::status)> completion) override {
        ++backups;
        completion(answer_);
    }
    void clear(std::function<void(rivlet::status)> completion) override {
        ++clears;
        completion(answer_);
    }

    // These counters let a test check how often the daemon called each step and in what order.
    int backups = 0;
    int clears = 0;

private:
    rivlet::status answer_;
};

// Each test starts from a freshly initialized daemon, with its own temporary ProgramData folder
// and the hooks TearDown resets.
class StoredValues : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureStderr();
        // The start's stderr is captured and shown only when initialization fails, so passing runs
        // stay quiet.
        const bool started = daemon_impl::initialize(true, true);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(started) << log;
    }
    void TearDown() override {
        cloudprint::manager::instance()->accounts.clear();
        the_daemon().requests = daemon_impl::request_hooks();
    }

    // Runs an operation and, when it has not completed at once, the run loop until it has.
    int wait_for(const std::function<void(daemon_impl::status_completion)>& operation) {
        // The result stays empty until the completion runs; that is how the code tells a
        // synchronous answer from a pending one.
        std::optional<int> result;
        const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
        // When the operation completes synchronously, loop->stop() runs before any run; the check
        // below then skips the loop entirely.
        operation([&result, loop](int status) {
            result = status;
            loop->stop();
        });
        // The guard timer stops the loop after values_guard_ms (30000 ms) if no completion
        // arrives, so a lost reply ends the test instead of hanging it.
        if (!result) {
            void* guard = loop->create_timer(values_guard_ms);
            loop->schedule(guard, [loop](void*) { loop->stop(); });
            loop->run(rivlet::runloop::until_stopped);
            // The timer is cancelled so it cannot stop a later run of the same loop instance.
            loop->cancel(guard);
        }
        // -999 stands for "never completed"; it matches no status the daemon replies with here.
        return result.value_or(-999);
    }

    int store_integer(const std::string& key, std::int32_t value, std::int32_t flag) {
        return wait_for([&](auto done) { the_daemon().store_integer_for_key(key, value, flag, done); });
    }
    int store_string(const std::string& key, const std::string& value, std::int32_t flag) {
        return wait_for([&](auto done) { the_daemon().store_string_for_key(key, value, flag, done); });
    }
    // No loop is run, so the pair stays at {-999, -999} unless the reply arrives before
    // retrieve_integer_for_key returns.
    std::pair<int, long long> retrieve_integer(const std::string& key) {
        std::pair<int, long long> result{-999, -999};
        the_daemon().retrieve_integer_for_key(key, [&](int status, long long value) {
            result = {status, value};
        });
        return result;
    }
    std::pair<int, std::string> retrieve_string(const std::string& key) {
        std::pair<int, std::string> result{-999, "unset"};
        the_daemon().retrieve_string_for_key(key, [&](int status, const std::string& value) {
            result = {status, value};
        });
        return result;
    }
    // The file_client decides which paths the daemon may write or read for this call; command_line
    // is the one without a client account.
    int backup(const daemon_impl::file_client& client, const std::string& path) {
        return wait_for([&](auto done) { the_daemon().backup(client, path, done); });
    }
    int restore(const daemon_impl::file_client& client, const std::string& path) {
        return wait_for([&](auto done) { the_daemon().restore(client, path, done); });
    }

    // Members are built in declaration order: folder exists first, so scope and the tests see a
    // real path.
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    // The command_line client is used wherever a test needs no per-account path checks.
    const daemon_impl::file_client command_line = daemon_impl::file_client::command_line();
};

TEST_F(StoredValues, StoreRetrieveAndDeleteFollowTheFlagAndKeepEveryValue) {
    // Writes of the configuration row, counted through its table observer.
    int writes = -1; // the first report lists the existing row
    std::shared_ptr<rivlet::cookie> observer;
    rivlet::database::manager::instance()->observe(&observer, configuration::table(),
                                                   [&writes](int, const auto&) { ++writes; });
    // Observing reports the existing row at once, which brings writes from -1 up to 0.
    ASSERT_EQ(writes, 0);

    EXPECT_EQ(store_integer("count", 5, 1), 0);
    // Flag 1 leaves an existing value alone: count stays 5, as the next line checks.
    EXPECT_EQ(store_integer("count", 6, 1), 0);
    EXPECT_EQ(retrieve_integer("count"), std::make_pair(0, 5LL));
    // Flag 0 overwrites, so count becomes 6.
    EXPECT_EQ(store_integer("count", 6, 0), 0);
    EXPECT_EQ(retrieve_integer("count"), std::make_pair(0, 6LL));
    EXPECT_EQ(store_integer("negative", -7, 2), 0);
    EXPECT_EQ(retrieve_integer("negative"), std::make_pair(0, -7LL));
    EXPECT_EQ(store_integer("twelve", 12, 0), 0);
    EXPECT_EQ(retrieve_string("twelve"), std::make_pair(0, std::string("12")));
    // Four writes: count=5, count=6 (flag 0), negative=-7 and twelve=12; the flag-1 store wrote
    // nothing.
    EXPECT_EQ(writes, 4);

    // A key that holds a text, even an empty one, is left alone with the flag 1 and nothing is written.
    EXPECT_EQ(store_string("empty", "", 0), 0);
    // An empty text read as an integer gives 0 with success.
    EXPECT_EQ(retrieve_integer("empty"), std::make_pair(0, 0LL));
    EXPECT_EQ(writes, 5);
    EXPECT_EQ(store_string("empty", "filled", 1), 0);
    // The flag-1 store left the empty text in place, and the count below shows no write happened.
    EXPECT_EQ(retrieve_string("empty"), std::make_pair(0, std::string()));
    EXPECT_EQ(writes, 5);

    // A key that was never stored answers invalid together with a zero or empty value.
    EXPECT_EQ(retrieve_integer("absent"), std::make_pair(static_cast<int>(rivlet::error::invalid), 0LL));
    EXPECT_EQ(retrieve_string("absent"),
              std::make_pair(static_cast<int>(rivlet::error::invalid), std::string()));

    // Deleting an absent key still writes the row.
    EXPECT_EQ(wait_for([](auto done) { the_daemon().delete_value_for_key("absent", done); }), 0);
    // The count goes from 5 to 6 even though "absent" held nothing.
    EXPECT_EQ(writes, 6);
    EXPECT_EQ(wait_for([](auto done) { the_daemon().delete_value_for_key("count", done); }), 0);
    // After the delete, reading count fails the same way a never-stored key does.
    EXPECT_EQ(retrieve_integer("count").first, rivlet::error::invalid);

    // The values survive in the row, beside the service's own settings.
    EXPECT_EQ(settings()->attributes.at("negative"), "-7");
    // The stored values share the row whose uuid is the machine id.
    EXPECT_EQ(settings()->uuid(), rivlet::platform::machine_id());
}

// Covered: letters, trailing letters, a leading space, a bare sign, a decimal point, and one past
// each end of the int64 range.
TEST_F(StoredValues, ATextThatIsNoIntegerGivesAnErrorReply) {
    const char* const texts[] = {
        "abc", "12abc", " 12", "+", "-", "1.5", "9223372036854775808", "-9223372036854775809"};
    CaptureStderr();
    for (const char* text : texts) {
        ASSERT_EQ(store_string("value", text, 0), 0);
        EXPECT_EQ(retrieve_integer("value").first, rivlet::error::parse_error) << text;
    }
    EXPECT_NE(GetCapturedStderr().find("stored value 'value' is not an integer"), std::string::npos);
    // The lowest int64 is accepted, so the range check is inclusive at the bottom.
    ASSERT_EQ(store_string("value", "-9223372036854775808", 0), 0);
    EXPECT_EQ(retrieve_integer("value"), std::make_pair(0, static_cast<long long>(INT64_MIN)));
}

// setup writes the service's own sid; none of the three client calls may change or remove it.
TEST_F(StoredValues, ClientsCannotOverwriteOrDeleteTheServicesOwnValues) {
    CaptureStderr();
    ASSERT_TRUE(the_daemon().setup("/opt/tavrel/Tavrel", "/srv/documents"));
    const std::string sid = settings()->attributes.at("sid");
    EXPECT_EQ(store_string("sid", "S-1-5-18", 0), rivlet::error::permission_denied);
    EXPECT_EQ(store_integer("sid", 1, 0), rivlet::error::permission_denied);
    EXPECT_EQ(wait_for([](auto done) { the_daemon().delete_value_for_key("sid", done); }),
              rivlet::error::permission_denied);
    // The refusals' log is read only to end the capture; its text is not checked.
    GetCapturedStderr();
    EXPECT_EQ(settings()->attributes.at("sid"), sid);
    EXPECT_EQ(retrieve_string("sid"), std::make_pair(0, sid));
}

// With no hooks set, there is no connection to signal or mark, and each call still replies 0.
TEST_F(StoredValues, KillallSignalsTheOtherConnectionsAndTheMarkGoesOnTheCallersConnection) {
    // Without a server to reach, killall and set_springboard still succeed.
    EXPECT_EQ(wait_for([](auto done) { the_daemon().killall(9, done); }), 0);
    EXPECT_EQ(wait_for([](auto done) { the_daemon().set_springboard(true, done); }), 0);
    EXPECT_EQ(wait_for([](auto done) { the_daemon().noop(done); }), 0);

    std::vector<std::string> sent;
    // Any object stands in for the calling connection.
    const smart_ref<rivlet::object> caller = rivlet::json::make_object();
    // The hook records each message sent to the other connections as JSON text.
    the_daemon().requests.notify_others = [&sent](const smart_ref<rivlet::json::value>& message) {
        sent.push_back(message->to_string());
    };
    // Whatever current_connection returns is the object that receives the springboard attribute.
    the_daemon().requests.current_connection = [caller] { return caller; };
    EXPECT_EQ(wait_for([](auto done) { the_daemon().killall(9, done); }), 0);
    // Exactly one JSON-RPC "signal" notification is sent, carrying the number passed to killall.
    EXPECT_EQ(sent, std::vector<std::string>{R"({"jsonrpc":"2.0","method":"signal","params":[9]})"});

    EXPECT_EQ(wait_for([](auto done) { the_daemon().set_springboard(true, done); }), 0);
    // The mark is stored as the text "1" or "0" on the caller's attributes.
    EXPECT_EQ(caller->attributes.at("springboard"), "1");
    EXPECT_EQ(wait_for([](auto done) { the_daemon().set_springboard(false, done); }), 0);
    EXPECT_EQ(caller->attributes.at("springboard"), "0");
}

// The script records its arguments and exits with PONG_EXIT, so the test can check both what ping
// passes and what it returns.
TEST_F(StoredValues, PingRunsThePongTaskAndRepliesWithItsExitCode) {
    const std::string arguments = folder / "arguments";
    const std::string program = folder / "pong";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << arguments << "'\nexit \"$PONG_EXIT\"\n";
    ::chmod(program.c_str(), 0755);
    const smart_ref<configuration> row = settings();
    row->set_helper_path(program);
    ASSERT_TRUE(row->save(true));

    for (const int exit_code : {0, 3}) {
        ::setenv("PONG_EXIT", std::to_string(exit_code).c_str(), 1);
        // Ping replies with the helper's exit code unchanged, 0 and then 3.
        EXPECT_EQ(wait_for([](auto done) { the_daemon().ping("", "", done); }), exit_code);
        EXPECT_EQ(read_file(arguments), "--pong\n");
    }
    ::unsetenv("PONG_EXIT");

    // When the helper cannot be run, ping answers internal_error rather than an exit code.
    row->set_helper_path(folder / "missing");
    ASSERT_TRUE(row->save(true));
    CaptureStderr();
    EXPECT_EQ(wait_for([](auto done) { the_daemon().ping("", "", done); }), rivlet::error::internal_error);
    GetCapturedStderr();
}

// The backup must hold more than 1024 bytes, must not begin with the SQLite header, and must not
// contain "before" in plain text.
TEST_F(StoredValues, ABackupIsAnEncryptedCopyThatARestoreBringsBackAndADamagedOneIsRefused) {
    ASSERT_EQ(store_string("kept", "before", 0), 0);
    const std::string copy = folder / "backup.db";
    EXPECT_EQ(backup(command_line, copy), 0);
    const std::string bytes = read_file(copy);
    ASSERT_GT(bytes.size(), 1024u);
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
    EXPECT_EQ(bytes.find("before"), std::string::npos);

    ASSERT_EQ(store_string("kept", "after", 0), 0);
    ASSERT_EQ(store_string("added", "later", 0), 0);

    // Damaged copies and missing files are refused and the live database stays as it was.
    std::string damaged = bytes;
    // Bytes 2048 to 2111 are flipped by XOR 0x5A; short.db keeps only 100 bytes, and missing.db is
    // never written.
    for (std::size_t at = 2048; at < 2048 + 64 && at < damaged.size(); ++at)
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    std::ofstream(folder / "damaged.db", std::ios::binary) << damaged;
    std::ofstream(folder / "short.db", std::ios::binary) << bytes.substr(0, 100);
    CaptureStderr();
    for (const std::string& bad : {folder / "damaged.db", folder / "short.db", folder / "missing.db"})
        EXPECT_EQ(restore(command_line, bad), rivlet::error::internal_error) << bad;
    GetCapturedStderr();
    // "kept" still reads "after", so the failed restores left the live database untouched.
    EXPECT_EQ(retrieve_string("kept"), std::make_pair(0, std::string("after")));

    EXPECT_EQ(restore(command_line, copy), 0);
    EXPECT_EQ(retrieve_string("kept"), std::make_pair(0, std::string("before")));
    // "added" was stored after the copy was made, so the restore removes it; exactly one nomspace
    // row remains.
    EXPECT_EQ(retrieve_string("added").first, rivlet::error::invalid);
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 1);
}

TEST_F(StoredValues, TheCloudPrintAccountsBackUpFirstAndAreClearedAfterARestore) {
    auto& accounts = cloudprint::manager::instance()->accounts;
    // backup_mode is set only while the accounts are built, as the class comment asks, and then
    // reset.
    backup_mode = true;
    auto* good = new answering_account(1, rivlet::error::none);
    // The failing account is held by a unique_ptr until it is moved into the map; the raw pointer
    // keeps its counters readable afterwards.
    auto failing_account = std::make_unique<answering_account>(2, rivlet::error::network_error);
    backup_mode = false;
    answering_account* failing = failing_account.get();
    // The map takes ownership of good through reset, and the test then reads its counters through
    // the raw pointer.
    accounts[1].reset(good);
    const std::string copy = folder / "backup.db";
    EXPECT_EQ(backup(command_line, copy), 0);
    EXPECT_EQ(good->backups, 1);
    EXPECT_EQ(good->clears, 0);
    EXPECT_EQ(restore(command_line, copy), 0);
    // Only the restore clears the account: its clears count goes from 0 to 1.
    EXPECT_EQ(good->clears, 1);

    // A failing account stops the backup before any file is written, and makes the restore report
    // its failure after the database was restored.
    accounts[2] = std::move(failing_account);
    // The account's error is returned and other.db is never created.
    EXPECT_EQ(backup(command_line, folder / "other.db"), rivlet::error::network_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "other.db"));
    ASSERT_EQ(store_string("kept", "after", 0), 0);
    // The database is still restored: the copy predates any "kept", so "kept" reads invalid
    // afterwards.
    EXPECT_EQ(restore(command_line, copy), rivlet::error::network_error);
    EXPECT_EQ(failing->clears, 1);
    EXPECT_EQ(retrieve_string("kept").first, rivlet::error::invalid);
}

class StoredValuesForAClient : public StoredValues {
protected:
    void SetUp() override {
        // These tests act for the account "nobody"; without root, the fixture skips them before
        // the daemon starts.
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting for another account needs root";
        StoredValues::SetUp();
        ASSERT_EQ(winapi::token_for_user("nobody", nobody), winapi::ERROR_SUCCESS);
        ::chmod(folder.path().c_str(), 0755);
        std::filesystem::create_directories(own_folder);
        ASSERT_EQ(::chown(own_folder.c_str(), nobody.uid, nobody.gid), 0);
        ::chmod(own_folder.c_str(), 0700);
    }

    winapi::token nobody;
    // own_folder is built from folder, which is already constructed because the base class's
    // members come first.
    const std::string own_folder = folder / "nobody";
};

TEST_F(StoredValuesForAClient, AClientOnlyUsesFilesItCouldUseItself) {
    const daemon_impl::file_client client = daemon_impl::file_client::of(nobody);
    ASSERT_EQ(backup(command_line, folder / "service.db"), 0);
    ::chmod((folder / "service.db").c_str(), 0644);
    std::filesystem::create_symlink(folder / "service.db", own_folder + "/link.db");
    std::ofstream(own_folder + "/foreign.db") << "root's";

    CaptureStderr();
    const struct {
        std::string path;
        const char* why;
    } refused_backups[] = {
        {folder / "client.db", "a folder the client cannot write in"},
        {own_folder + "/foreign.db", "a file of another account"},
        {own_folder + "/link.db", "a link in the client's folder"},
        {"nobody/client.db", "a relative path"},
        {own_folder + "/../client.db", "a way out of the client's folder"},
        {own_folder + "/missing/client.db", "a missing folder"},
    };
    // Each path is refused with permission_denied, even where a plain write would have worked.
    for (const auto& refused : refused_backups)
        EXPECT_EQ(backup(client, refused.path), rivlet::error::permission_denied) << refused.why;
    // No file was made in folder, and root's file keeps its content.
    EXPECT_FALSE(std::filesystem::exists(folder / "client.db"));
    EXPECT_EQ(read_file(own_folder + "/foreign.db"), "root's");

    // The private service folder cannot be read, even through a link of the client's.
    ::chmod((folder / "service.db").c_str(), 0600);
    // Once the target is 0600, reading it through the client's link is refused, and so is a path
    // into the service's data.
    EXPECT_EQ(restore(client, own_folder + "/link.db"), rivlet::error::permission_denied);
    EXPECT_EQ(restore(client, the_daemon().spool_folder() + "/../data"), rivlet::error::permission_denied);
    GetCapturedStderr();

    // What the client may write, it gets, as its own file; and restores from a file it may read.
    ASSERT_EQ(store_string("kept", "before", 0), 0);
    const std::string own = own_folder + "/client.db";
    ASSERT_EQ(backup(client, own), 0);
    // The client's backup belongs to nobody and can be read and written only by that account.
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody.uid);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(backup(client, own), 0) << "the client's own earlier backup is replaced";
    ASSERT_EQ(store_string("kept", "after", 0), 0);
    // Restoring the client's own file brings "kept" back to "before".
    EXPECT_EQ(restore(client, own), 0);
    EXPECT_EQ(retrieve_string("kept"), std::make_pair(0, std::string("before")));
}

TEST_F(StoredValuesForAClient, OverTheServiceApiTheClientMustBeKnown) {
    const std::string own = own_folder + "/client.db";
    CaptureStderr();
    // Without a current_client hook, the API form has no caller account, so it answers
    // not_authorized and writes nothing.
    EXPECT_EQ(wait_for([&](auto done) { the_daemon().backup(own, done); }), rivlet::error::not_authorized);
    EXPECT_EQ(wait_for([&](auto done) { the_daemon().restore(own, done); }), rivlet::error::not_authorized);
    GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(own));

    const winapi::token account = nobody;
    // The hook names nobody as the caller, so API calls are checked against the same paths as
    // file_client::of(nobody).
    the_daemon().requests.current_client = [account](winapi::token& caller) {
        caller = account;
        return true;
    };
    EXPECT_EQ(wait_for([&](auto done) { the_daemon().backup(own, done); }), 0);
    EXPECT_EQ(wait_for([&](auto done) { the_daemon().restore(own, done); }), 0);
    CaptureStderr();
    // folder is not writable by nobody, so the API backup there is refused.
    EXPECT_EQ(wait_for([&](auto done) { the_daemon().backup(folder / "client.db", done); }),
              rivlet::error::permission_denied);
    GetCapturedStderr();
}

} // namespace
