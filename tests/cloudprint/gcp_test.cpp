// The Cloud Print web calls and access tokens against our own HTTPS API and token endpoint on
// loopback: settings, headers and bodies of every call, the reply table, the shared token refresh,
// downloads in pieces, refused document hosts, late replies and what reaches the log.
#include "gcp.h"

#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"

#include "cloudprint/support/cloud_values.h"
#include "support/cloud_origin.h"
#include "support/loopback_peers.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::cloud;
using tavrel_test::spawn_program;
using tavrel_test::spawn_setup;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace http = rivlet::http;
namespace json = rivlet::json;

using tavrel_test::ticks_per_second;
// How much a streamed download may add to the process.
constexpr std::size_t resident_limit = 8 * 1024 * 1024;
// The fixture folder is joined to the source directory by string-literal concatenation at compile
// time, and the register and update cases append their fixture file names to it.
const char* const fixtures = TAVREL_SOURCE_DIR "/tests/cloudprint/fixtures/";

// What one JSON completion received, and how often it ran.
struct json_outcome {
    // The count lets a test catch a completion that runs twice, because settle keeps the loop
    // going after the first run.
    int calls = 0;
    // This starts at 1 rather than 0, so a completion that never ran cannot pass as a success,
    // which every test checks as status 0.
    rivlet::status status = 1;
    // This stays null until the completion stores what the account handed it; the tests then
    // expect a JSON null value here on failure, never a missing pointer.
    smart_ref<json::value> reply;
};

using tavrel_test::read_file;

// The search resumes just past the inserted text, so a replacement that contains the searched text
// is not scanned again. For example, "a" with "a" replaced by "aa" gives "aa", and the next search
// starts at index 2 and ends. The tests use it to put an error code into the failure template and
// the PPD into the fixtures.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The second field of /proc/self/statm is the count of resident pages, and multiplying it by the
// page size gives bytes. If the file cannot be read, both counts stay 0.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__, so
// both are checked.
#define TAVREL_HAS_ASAN 1
#endif
#endif
#ifndef TAVREL_HAS_ASAN
// A defined 0 lets the later "#if defined(__SANITIZE_ADDRESS__) || TAVREL_HAS_ASAN" be evaluated
// on every compiler.
#define TAVREL_HAS_ASAN 0
#endif

// Only the AddressSanitizer build runs the streaming test again in a child of its own.
#if defined(__SANITIZE_ADDRESS__) || TAVREL_HAS_ASAN
const char* const unquarantined_marker = "TAVREL_TEST_UNQUARANTINED";

// Runs this test program again with arguments and extra environment entries, its output into a
// file; the exit status, or -1 when it did not end normally.
int run_this_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& output) {
    // On Linux, /proc/self/exe names the running binary, so the child is this same test program
    // with the given arguments appended.
    std::vector<std::string> words = {"/proc/self/exe"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    spawn_setup setup;
    setup.settings = environment;
    setup.output_file = output;
    // The output file is truncated rather than appended to, so it holds only this child's output
    // when it is shown on failure.
    setup.append = false;
    const pid_t child = spawn_program(words, setup);
    // A child id of zero or less means the spawn failed, and the caller sees -1, the same as an
    // abnormal end.
    if (child <= 0)
        return -1;
    int status = 0;
    // A child killed by a signal, or a waitpid that returns another id, counts as not ending
    // normally.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
#endif

// Each test gets a loopback HTTPS server and registry settings that point the account's API base
// and token endpoint at it, along with a client identity full of reserved characters so that
// escaping shows in request bodies.
class Gcp : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a proxy, every call goes straight to the loopback server whose requests the
        // tests inspect.
        rivlet::proxy::set_current(rivlet::proxy::none());
        // The process-wide OAuth client identity is saved here and put back in TearDown, so
        // whatever a test leaves set does not carry into the next test.
        saved_identifier = rivlet::oauth::client_identifier();
        saved_secret = rivlet::oauth::client_secret();
        winapi::registry_key key;
        // The key and its values land under the program-data scope made from the temporary folder;
        // the defaults test shows this by switching to an empty folder and reading built-in
        // values.
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
        // The trailing "/" matters because the call paths the tests expect, such as
        // "/cloudprint/control", are resolved under this base.
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::api_base_value, winapi::REG_SZ,
                                         server.base() + "/cloudprint/"),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::token_endpoint_value, winapi::REG_SZ,
                                         server.base() + "/o/oauth2/token"),
                  0u);
        ASSERT_EQ(
            winapi::reg_set_string(key, gcp::settings::client_identifier_value, winapi::REG_SZ, client_id),
            0u);
        ASSERT_EQ(
            winapi::reg_set_string(key, gcp::settings::client_secret_value, winapi::REG_SZ, client_secret),
            0u);
    }
    // cloud() is shared by all tests, so its routes are cleared here, and drain runs any pending
    // loop work so that a late completion cannot touch the next test.
    void TearDown() override {
        rivlet::oauth::set_client_identity(saved_identifier, saved_secret);
        cloud().routes.clear();
        tavrel_test::drain();
    }

    // An account whose token is valid for an hour.
    std::unique_ptr<gcp> valid_account(const std::string& access = "access-token-xyz") {
        // ticks_per_second converts the hour into the clock's ticks, so this token stays valid for
        // the whole test and no grant is requested.
        return std::make_unique<gcp>("refresh-token-abc", access,
                                     rivlet::oauth::now() + 3600 * ticks_per_second);
    }

    // Runs the loop until the completion ran, then until it is idle so that a second call would show.
    static void settle(const std::shared_ptr<json_outcome>& outcome) {
        // Draining after the first run gives a duplicate completion the chance to bump calls,
        // which the tests' EXPECT_EQ(calls, 1) would then catch.
        EXPECT_TRUE(tavrel_test::run_until([outcome] { return outcome->calls > 0; }));
        tavrel_test::drain();
    }

    // The completion holds the shared_ptr, so the outcome outlives the test's local copy for as
    // long as the account keeps the completion.
    static gcp::json_completion record(const std::shared_ptr<json_outcome>& outcome) {
        return [outcome](rivlet::status status, const smart_ref<json::value>& reply) {
            ++outcome->calls;
            outcome->status = status;
            outcome->reply = reply;
        };
    }

    // A route is keyed by path alone; the query is recorded separately in each seen request.
    static void route_json(const std::string& path, std::uint16_t status, const std::string& text) {
        cloud().routes[path] = tavrel_test::json_route(status, text);
    }

    // Requests are filtered by exact path and kept in arrival order, which the ordering test
    // relies on when it reads back().
    std::vector<tavrel_test::cloud_request> requests_to(const std::string& path) const {
        std::vector<tavrel_test::cloud_request> found;
        for (const auto& r : cloud().seen)
            if (r.path == path)
                found.push_back(r);
        return found;
    }

    // The name, display name and location carry "+", "&", "=", "%" and spaces, so the register and
    // update fixtures show how each field is escaped.
    static smart_ref<tavrel::printer> office_printer() {
        auto made = make_ref<tavrel::printer>();
        made->uuid = "6f1c0b2e-1d2c-4e5f-8a9b-0c1d2e3f4a5b";
        made->name = "Office +&= %";
        made->display_name = "Front Office +&= %";
        made->location = "Room 2 & 3 = 50% +";
        made->make = "Acme";
        made->model = "Laser 9";
        return made;
    }

    // Declaration order matters here: program_data and server both use folder, so folder must be
    // built first.
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope program_data{folder.path()};
    tavrel_test::cloud_origin server{folder / "ca.pem"};
    // The reserved characters show up escaped in the token grant body, for example "client id+&=%"
    // becomes "client%20id%2B%26%3D%25".
    const std::string client_id = "client id+&=%";
    const std::string client_secret = "client secret+&=%";
    std::string saved_identifier;
    std::string saved_secret;
};

// The registry values override the built-in settings one by one. A missing value, or an insecure
// token endpoint, falls back to the built-in value, while the API base is only given its trailing
// "/".
TEST_F(Gcp, SettingsComeFromTheRegistryAndKeepBuiltInDefaults) {
    const gcp::settings configured = gcp::settings::read();
    EXPECT_EQ(configured.api_base, server.base() + "/cloudprint/");
    EXPECT_EQ(configured.token_endpoint, server.base() + "/o/oauth2/token");
    EXPECT_EQ(configured.client_identifier, client_id);
    EXPECT_EQ(configured.client_secret, client_secret);

    winapi::registry_key key;
    ASSERT_EQ(winapi::reg_open_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
    // A base without its final "/" gains one; plain http would carry the token in the clear.
    ASSERT_EQ(
        winapi::reg_set_string(key, gcp::settings::api_base_value, winapi::REG_SZ, "https://api.test/cp"),
        0u);
    ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::token_endpoint_value, winapi::REG_SZ,
                                     "http://tokens.test/o/oauth2/token"),
              0u);
    // With the secret removed, read() must fall back to the built-in secret, which the next block
    // checks.
    ASSERT_EQ(winapi::reg_delete_value(key, gcp::settings::client_secret_value), 0u);
    ASSERT_EQ(winapi::reg_set_dword(key, gcp::settings::push_port_value, 5223), 0u);
    const gcp::settings changed = gcp::settings::read();
    // A default-constructed settings object holds the built-in values that fallbacks are compared
    // against.
    const gcp::settings built_in;
    EXPECT_EQ(changed.api_base, "https://api.test/cp/");
    // The http endpoint is refused as a whole, so the built-in endpoint is used rather than an
    // upgraded copy of the configured one.
    EXPECT_EQ(changed.token_endpoint, built_in.token_endpoint);
    EXPECT_EQ(changed.client_secret, "Rb4kWm8TzQx2LpNc7YhvEs5D");
    EXPECT_EQ(changed.push_port, 5223);

    // An empty program-data folder holds no registry values at all, so every field must come from
    // the built-ins.
    tavrel_test::temp_folder empty;
    tavrel_test::program_data_scope nothing_set(empty.path());
    const gcp::settings defaults = gcp::settings::read();
    EXPECT_EQ(defaults.api_base, built_in.api_base);
    EXPECT_EQ(defaults.client_identifier, built_in.client_identifier);
    EXPECT_EQ(defaults.client_secret, "Rb4kWm8TzQx2LpNc7YhvEs5D");
    EXPECT_EQ(rivlet::uri(defaults.api_base).scheme, "https");
    EXPECT_EQ(rivlet::uri(defaults.api_base).path, "/cloudprint/");
    EXPECT_EQ(defaults.push_port, 443);
    // Only the lengths of these built-in values are pinned here.
    EXPECT_EQ(defaults.stream_domain.size(), 9u);
    EXPECT_EQ(defaults.push_channel.size(), 21u);
}

// Every form call is a POST of URL-encoded fields. Spaces become %20 rather than "+", and "+"
// becomes %2B, so the server cannot read a plus as a space.
TEST_F(Gcp, FormCallsSendTheirHeadersAndEscapedFields) {
    const auto grant_of = [](const std::string& scope, const std::string& role, const std::string& name,
                             const std::string& type) {
        auto made = make_ref<tavrel::share>();
        made->scope = scope;
        made->role = role;
        made->name = name;
        made->type = type;
        return made;
    };
    // Each case names a call, the path it must hit, and the exact body the server must receive.
    const struct {
        const char* name;
        std::function<void(gcp&, gcp::json_completion)> call;
        const char* path;
        const char* body;
    } cases[] = {
        {"control without error",
         [](gcp& g, auto done) { g.control("job+1", gcp::in_progress, 7, "m", done); }, "/cloudprint/control",
         "jobid=job%2B1&status=IN_PROGRESS"},
        {"control queued", [](gcp& g, auto done) { g.control("j", gcp::queued, 0, "", done); },
         "/cloudprint/control", "jobid=j&status=QUEUED"},
        {"control done", [](gcp& g, auto done) { g.control("j", gcp::done, 3, "ignored", done); },
         "/cloudprint/control", "jobid=j&status=DONE"},
        {"control error",
         [](gcp& g, auto done) { g.control("J", gcp::error, -1, "out of paper & ink +50%", done); },
         "/cloudprint/control",
         "jobid=J&status=ERROR&code=-1&message=out%20of%20paper%20%26%20ink%20%2B50%25"},
        {"fetch", [](gcp& g, auto done) { g.fetch("p+&= %", done); }, "/cloudprint/fetch",
         "printerid=p%2B%26%3D%20%25&objects=all"},
        {"list", [](gcp& g, auto done) { g.list("tavrel-00:11", done); }, "/cloudprint/list",
         "proxy=tavrel-00%3A11&extra_fields=connectionStatus,semanticState,queuedJobsCount"},
        {"delete", [](gcp& g, auto done) { g.deadvertise("p=1", done); }, "/cloudprint/delete",
         "printerid=p%3D1"},
        {"printer", [](gcp& g, auto done) { g.info("p&1", done); }, "/cloudprint/printer", "printerid=p%261"},
        {"share without name or type",
         [grant_of](gcp& g, auto done) { g.share("p", grant_of("a+b@c.d", "USER", "", ""), done); },
         "/cloudprint/share", "printerid=p&scope=a%2Bb%40c.d&role=USER"},
        {"share with name and type",
         [grant_of](gcp& g, auto done) { g.share("p", grant_of("x&y", "OWNER", "A = B", "group+"), done); },
         "/cloudprint/share", "printerid=p&scope=x%26y&role=OWNER&name=A%20%3D%20B&type=group%2B"},
    };
    // Every form path answers success, so each case checks only what was sent.
    for (const char* path : {"/cloudprint/control", "/cloudprint/fetch", "/cloudprint/list",
                             "/cloudprint/delete", "/cloudprint/printer", "/cloudprint/share"})
        route_json(path, 200, R"({"success":true})");
    auto account = valid_account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the seen list per case makes seen[0] this case's own request.
        cloud().seen.clear();
        auto outcome = std::make_shared<json_outcome>();
        c.call(*account, record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, 0);
        ASSERT_EQ(cloud().seen.size(), 1u);
        const tavrel_test::cloud_request& seen = cloud().seen[0];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.body, c.body);
        // Form calls carry no Expect header; the multipart register and update calls differ here.
        // The names come back in sorted order.
        EXPECT_EQ(seen.header_names(),
                  (std::vector<std::string>{"Authorization", "Connection", "Content-Length", "Content-Type",
                                            "Host", "User-Agent"}));
        EXPECT_EQ(seen.header("Authorization"), "OAuth access-token-xyz");
        EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    }
}

// Separate connections could deliver a job's later state first: one job's control calls go out one at a
// time, in order, while another job's are not held up.
TEST_F(Gcp, AJobsControlCallsReachTheCloudInTheirOrder) {
    // Control answers are held back until the test releases them, so it can see which calls go out
    // while an earlier one for the same job is still waiting.
    std::vector<rivlet::http::connection::respond_function> held;
    cloud().routes["/cloudprint/control"] = [&held](const auto&, const auto& respond) {
        held.push_back(respond);
    };
    auto account = valid_account();
    std::vector<std::string> finished;
    const auto note = [&finished](const std::string& what) {
        return [&finished, what](rivlet::status status, const smart_ref<json::value>&) {
            finished.push_back(what + (status == 0 ? "" : " failed"));
        };
    };
    // Three states for job j and one for job k are queued at once. Only j's first call and k's
    // call may be sent before any answer.
    account->control("j", gcp::in_progress, 0, "", note("j in progress"));
    account->control("j", gcp::error, 2, "jam", note("j error"));
    account->control("j", gcp::done, 0, "", note("j done"));
    account->control("k", gcp::in_progress, 0, "", note("k in progress"));

    const auto bodies = [this] {
        std::vector<std::string> found;
        for (const auto& r : requests_to("/cloudprint/control"))
            found.push_back(r.body);
        return found;
    };
    // Exactly two held answers means j's second call is still waiting behind its first.
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }));
    // The two jobs' first calls travel on connections of their own: either may come first.
    const std::vector<std::string> arrived = bodies();
    std::vector<std::string> sent = arrived;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"jobid=j&status=IN_PROGRESS", "jobid=k&status=IN_PROGRESS"}));
    // This records which of the two held answers belongs to j, since arrival order between the
    // jobs is free.
    const std::size_t j_first = arrived[0] == "jobid=j&status=IN_PROGRESS" ? 0 : 1;
    // j's first answer is a failure: its next state still goes out.
    held[j_first](tavrel_test::answer(500, "busy"), false);
    held[1 - j_first](tavrel_test::answer(200, R"({"success":true})"), false);
    // The third request shows up only after j's first answer, which failed with a 500.
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 3; }));
    EXPECT_EQ(bodies().back(), "jobid=j&status=ERROR&code=2&message=jam");
    held[2](tavrel_test::answer(200, R"({"success":true})"), false);
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 4; }));
    EXPECT_EQ(bodies().back(), "jobid=j&status=DONE");
    held[3](tavrel_test::answer(200, R"({"success":true})"), false);
    // All four completions ran, including j's failed one, whose note ends in " failed".
    ASSERT_TRUE(tavrel_test::run_until([&finished] { return finished.size() == 4; }));
    std::vector<std::string> j_order;
    for (const std::string& each : finished)
        if (each[0] == 'j')
            j_order.push_back(each);
    EXPECT_EQ(j_order, (std::vector<std::string>{"j in progress failed", "j error", "j done"}));
    // Four bodies in total means no call was sent twice or resent after the failure.
    EXPECT_EQ(bodies().size(), 4u);
}

// The server answers an "Expect: 100-continue" with "100 Continue" first; the call still gets the
// real answer.
TEST_F(Gcp, RegisterAndUpdateBodiesMatchTheFixturesAndPassOverTheInterimAnswer) {
    // Register and update are multipart bodies compared byte for byte against fixtures. The PPD
    // text is spliced in at the "@PPD@" marker, so the fixtures do not depend on how the PPD is
    // generated.
    route_json("/cloudprint/register", 200, R"({"success":true,"printers":[{"id":"new"}]})");
    route_json("/cloudprint/update", 200, R"({"success":true})");
    auto account = valid_account();
    const smart_ref<tavrel::printer> printer = office_printer();
    // The PPD is taken from the same printer object, so the expected body matches whatever ppd()
    // produces.
    const std::string ppd = printer->ppd();
    ASSERT_FALSE(ppd.empty());

    const struct {
        const char* name;
        std::function<void(gcp::json_completion)> call;
        const char* path;
        const char* fixture;
    } cases[] = {
        {"register", [&](auto done) { account->advertise(printer, "tavrel-proxy+&= %", done); },
         "/cloudprint/register", "register_body.txt"},
        {"update", [&](auto done) { account->update(printer, "tavrel-proxy+&= %", "cloud+&= %id", done); },
         "/cloudprint/update", "update_body.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().seen.clear();
        auto outcome = std::make_shared<json_outcome>();
        c.call(record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, 0) << "the 100 Continue was taken for the answer";
        ASSERT_TRUE(outcome->reply);
        EXPECT_TRUE((*outcome->reply)["success"]->as_boolean());
        ASSERT_EQ(cloud().seen.size(), 1u);
        const tavrel_test::cloud_request& seen = cloud().seen[0];
        EXPECT_EQ(seen.path, c.path);
        const std::string expected = replace_all(read_file(std::string(fixtures) + c.fixture), "@PPD@", ppd);
        // An empty read means the fixture file was not found; the test stops here rather than
        // comparing against nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(seen.body, expected);
        EXPECT_EQ(seen.header_names(),
                  (std::vector<std::string>{"Authorization", "Connection", "Content-Length", "Content-Type",
                                            "Expect", "Host", "User-Agent"}));
        // The multipart boundary is fixed, which is what allows a byte-for-byte fixture
        // comparison.
        EXPECT_EQ(seen.header("Content-Type"),
                  "multipart/form-data; boundary=----------------------------83464688ae30");
        EXPECT_EQ(seen.header("Expect"), "100-continue");
        EXPECT_EQ(seen.header("Authorization"), "OAuth access-token-xyz");
    }
}

// Transport failures, non-2xx answers and non-JSON bodies give network_error with a JSON null
// reply. A parsed reply whose "success" is not boolean true also fails, but it is still handed on.
// errorCode 111 maps to not_found only on /printer, and errorCode 413 counts as success only on
// /fetch.
TEST_F(Gcp, RepliesMapToStatusesAsTheTableSays) {
    // "%d" is only a marker here; failing() fills it in with replace_all, for example 111 gives
    // "errorCode":111.
    const std::string failure = R"({"success":false,"errorCode":%d,"message":"why"})";
    const auto failing = [&](int code) { return replace_all(failure, "%d", std::to_string(code)); };
    const struct {
        const char* name;
        const char* path;
        tavrel_test::route answer;
        std::function<void(gcp&, gcp::json_completion)> call;
        rivlet::status status;
        bool null_reply;
    } cases[] = {
        {"no response", "/cloudprint/list", tavrel_test::hang_up_route(),
         [](gcp& g, auto done) { g.list("p", done); }, rivlet::error::network_error, true},
        {"http 500", "/cloudprint/list", tavrel_test::json_route(500, R"({"success":true})"),
         [](gcp& g, auto done) { g.list("p", done); }, rivlet::error::network_error, true},
        {"success false", "/cloudprint/list", tavrel_test::json_route(200, failing(5)),
         [](gcp& g, auto done) { g.list("p", done); }, rivlet::error::network_error, false},
        {"printer 111", "/cloudprint/printer", tavrel_test::json_route(200, failing(111)),
         [](gcp& g, auto done) { g.info("p", done); }, rivlet::error::not_found, false},
        {"111 elsewhere", "/cloudprint/fetch", tavrel_test::json_route(200, failing(111)),
         [](gcp& g, auto done) { g.fetch("p", done); }, rivlet::error::network_error, false},
        {"fetch 413", "/cloudprint/fetch", tavrel_test::json_route(200, failing(413)),
         [](gcp& g, auto done) { g.fetch("p", done); }, 0, false},
        {"413 elsewhere", "/cloudprint/printer", tavrel_test::json_route(200, failing(413)),
         [](gcp& g, auto done) { g.info("p", done); }, rivlet::error::network_error, false},
        {"success as a string", "/cloudprint/printer", tavrel_test::json_route(200, R"({"success":"true"})"),
         [](gcp& g, auto done) { g.info("p", done); }, rivlet::error::network_error, false},
        {"not json", "/cloudprint/printer", tavrel_test::json_route(200, "<html>"),
         [](gcp& g, auto done) { g.info("p", done); }, rivlet::error::network_error, true},
        {"success", "/cloudprint/delete", tavrel_test::json_route(200, R"({"success":true,"x":1})"),
         [](gcp& g, auto done) { g.deadvertise("p", done); }, 0, false},
    };
    auto account = valid_account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes are cleared per case so that an earlier case's answer for the same path cannot
        // linger.
        cloud().routes.clear();
        cloud().routes[c.path] = c.answer;
        auto outcome = std::make_shared<json_outcome>();
        c.call(*account, record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, c.status);
        // Even a failure hands over a reply object, null or the parsed error, never a missing
        // pointer.
        ASSERT_TRUE(outcome->reply);
        EXPECT_EQ(outcome->reply->type() == json::null_type, c.null_reply);
        // When the error reply is kept, its message must reach the caller unchanged.
        if (!c.null_reply && outcome->reply->type() == json::object_type &&
            outcome->reply->has_key("errorCode")) {
            EXPECT_EQ((*outcome->reply)["message"]->as_string(), "why") << "the caller sees the error reply";
        }
    }
}

TEST_F(Gcp, EscapesInRepliesAreTheParsersToDecode) {
    // "\u003d" and "\u0026" decode to "=" and "&"; an escaped backslash before "u003d" stays text.
    route_json("/cloudprint/fetch", 200,
               R"({"success":true,"url":"https://x/?a\u003d1\u0026b\u003D2","literal":"\\u003d\\u0026"})");
    auto account = valid_account();
    auto outcome = std::make_shared<json_outcome>();
    account->fetch("p", record(outcome));
    settle(outcome);
    ASSERT_EQ(outcome->status, 0);
    EXPECT_EQ((*outcome->reply)["url"]->as_string(), "https://x/?a=1&b=2");
    EXPECT_EQ((*outcome->reply)["literal"]->as_string(), "\\u003d\\u0026");
}

// This records which callback ran, with the status and access token it received, so the order of
// refresh and call can be checked.
struct token_event {
    std::string what;
    rivlet::status status;
    std::string token;
};

// With only a refresh token, the account starts expired, so the first use requests a grant. Three
// waiting callers share that one grant, each preceded by the refresh callback, and they are served
// newest first: call 2, then 1, then 0.
TEST_F(Gcp, OneRefreshServesThreeCallsNewestFirstWithTheCallbackBeforeEach) {
    route_json("/o/oauth2/token", 200, R"({"access_token":"fresh+token","expires_in":3600})");
    route_json("/cloudprint/printer", 200, R"({"success":true})");
    gcp account("refresh+&= %");
    EXPECT_LT(account.current_token().expiry, rivlet::oauth::now()) << "refreshes on first use";
    auto events = std::make_shared<std::vector<token_event>>();
    account.set_token_refreshed([events](rivlet::status status, const rivlet::oauth::token& token) {
        events->push_back({"refreshed", status, token.access_token});
    });
    // All three calls are queued before the loop runs, so all of them wait on the same grant.
    for (int i = 0; i < 3; ++i)
        account.with_access_token([events, i](rivlet::status status, const rivlet::oauth::token& token) {
            events->push_back({"call " + std::to_string(i), status, token.access_token});
        });
    ASSERT_TRUE(tavrel_test::run_until([events] { return events->size() == 6; }));
    const std::vector<std::string> expected = {"refreshed", "call 2",    "refreshed",
                                               "call 1",    "refreshed", "call 0"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*events)[i].what, expected[i]);
        EXPECT_EQ((*events)[i].status, 0);
        EXPECT_EQ((*events)[i].token, "fresh+token");
    }
    const auto grants = requests_to("/o/oauth2/token");
    ASSERT_EQ(grants.size(), 1u);
    // The grant body carries the registry's client identity and the refresh token, each escaped,
    // with grant_type last.
    EXPECT_EQ(grants[0].body, "client_id=client%20id%2B%26%3D%25&client_secret=client%20secret%2B%26%3D%25"
                              "&refresh_token=refresh%2B%26%3D%20%25&grant_type=refresh_token");

    // Valid now: a web call carries it without another grant, and the callback stays silent.
    auto outcome = std::make_shared<json_outcome>();
    account.info("p", record(outcome));
    settle(outcome);
    EXPECT_EQ(outcome->status, 0);
    EXPECT_EQ(requests_to("/o/oauth2/token").size(), 1u);
    // Still six events shows the refresh callback did not run for a call that already had a valid
    // token.
    EXPECT_EQ(events->size(), 6u);
    EXPECT_EQ(requests_to("/cloudprint/printer").at(0).header("Authorization"), "OAuth fresh+token");
}

// Three fetches that each need a token cause one token request. The refresh callback still runs
// once per waiting call, so it counts 3.
TEST_F(Gcp, ThreeWebCallsWaitingForATokenShareOneGrant) {
    route_json("/o/oauth2/token", 200, R"({"access_token":"shared","expires_in":3600})");
    route_json("/cloudprint/fetch", 200, R"({"success":true})");
    gcp account("refresh");
    int refreshed = 0;
    account.set_token_refreshed([&refreshed](rivlet::status, const rivlet::oauth::token&) { ++refreshed; });
    std::vector<std::shared_ptr<json_outcome>> outcomes;
    for (const char* printer : {"a", "b", "c"}) {
        outcomes.push_back(std::make_shared<json_outcome>());
        account.fetch(printer, record(outcomes.back()));
    }
    ASSERT_TRUE(tavrel_test::run_until([&outcomes] {
        for (const auto& o : outcomes)
            if (o->calls == 0)
                return false;
        return true;
    }));
    EXPECT_EQ(requests_to("/o/oauth2/token").size(), 1u);
    EXPECT_EQ(refreshed, 3);
    const auto fetches = requests_to("/cloudprint/fetch");
    ASSERT_EQ(fetches.size(), 3u);
    for (const auto& f : fetches)
        EXPECT_EQ(f.header("Authorization"), "OAuth shared");
    for (const auto& o : outcomes)
        EXPECT_EQ(o->status, 0);
}

// Truncating now to whole seconds before adding the hour gives an expiry that is an exact multiple
// of ticks_per_second, and current_token must hand back exactly that value.
TEST_F(Gcp, ACachedValidTokenNeedsNoGrant) {
    route_json("/cloudprint/list", 200, R"({"success":true})");
    const std::int64_t expiry = (rivlet::oauth::now() / ticks_per_second + 3600) * ticks_per_second;
    gcp account("refresh", "cached", expiry);
    EXPECT_EQ(account.current_token().expiry, expiry);
    bool refreshed = false;
    account.set_token_refreshed(
        [&refreshed](rivlet::status, const rivlet::oauth::token&) { refreshed = true; });
    auto outcome = std::make_shared<json_outcome>();
    account.list("proxy", record(outcome));
    settle(outcome);
    EXPECT_EQ(outcome->status, 0);
    EXPECT_FALSE(refreshed);
    EXPECT_TRUE(requests_to("/o/oauth2/token").empty());
    EXPECT_EQ(requests_to("/cloudprint/list").at(0).header("Authorization"), "OAuth cached");
}

// A grant without "expires_in" leaves the token already expired, so each call asks for a new
// grant: round 1 sees one token request and round 2 sees two.
TEST_F(Gcp, ATokenWithoutLifetimeIsUsedOnceAndRefreshedAgain) {
    route_json("/o/oauth2/token", 200, R"({"access_token":"brief"})");
    route_json("/cloudprint/printer", 200, R"({"success":true})");
    gcp account("refresh");
    for (int round = 1; round <= 2; ++round) {
        auto outcome = std::make_shared<json_outcome>();
        account.info("p", record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->status, 0);
        EXPECT_EQ(requests_to("/o/oauth2/token").size(), static_cast<std::size_t>(round));
        EXPECT_LE(account.current_token().expiry, rivlet::oauth::now());
    }
    // The second call still carries the brief token, so a token without a lifetime is used for the
    // call that requested it.
    EXPECT_EQ(requests_to("/cloudprint/printer").at(1).header("Authorization"), "OAuth brief");
}

// The cached token expired one second ago, so three waiters queue on one grant: a token request, a
// list call and a download. The grant fails, so each waiter gets network_error, and the refresh
// callback reports the old token for each of them.
TEST_F(Gcp, AFailedGrantReachesTheCallsWithTheOldToken) {
    route_json("/o/oauth2/token", 500, R"({"error":"internal"})");
    gcp account("refresh", "old-token", rivlet::oauth::now() - ticks_per_second);
    std::vector<token_event> events;
    account.set_token_refreshed([&events](rivlet::status status, const rivlet::oauth::token& token) {
        events.push_back({"refreshed", status, token.access_token});
    });
    rivlet::status seen_status = 0;
    std::string seen_token;
    account.with_access_token([&](rivlet::status status, const rivlet::oauth::token& token) {
        seen_status = status;
        seen_token = token.access_token;
    });
    auto outcome = std::make_shared<json_outcome>();
    account.list("proxy", record(outcome));
    auto downloaded = std::make_shared<int>(0);
    // The download answer is preset to a real response, so EXPECT_FALSE later proves the
    // completion replaced it with null.
    smart_ref<http::response> download_answer = make_ref<http::response>(1, 1, 200, false);
    account.download_file(server.base() + "/cloudprint/download?id=1",
                          [downloaded, &download_answer](const smart_ref<http::response>& answer,
                                                         const unsigned char* data, std::size_t) {
                              ++*downloaded;
                              download_answer = answer;
                              EXPECT_EQ(data, nullptr);
                          });
    settle(outcome);
    ASSERT_TRUE(tavrel_test::run_until([downloaded] { return *downloaded > 0; }));
    EXPECT_EQ(seen_status, rivlet::error::network_error);
    EXPECT_EQ(seen_token, "old-token");
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->status, rivlet::error::network_error);
    EXPECT_EQ(outcome->reply->type(), json::null_type);
    EXPECT_EQ(*downloaded, 1);
    EXPECT_FALSE(download_answer);
    ASSERT_EQ(events.size(), 3u);
    for (const token_event& e : events) {
        EXPECT_EQ(e.status, rivlet::error::network_error);
        EXPECT_EQ(e.token, "old-token");
    }
    EXPECT_EQ(requests_to("/o/oauth2/token").size(), 1u);
    // When the grant fails, neither the web call nor the download is sent with the expired token.
    EXPECT_TRUE(requests_to("/cloudprint/list").empty()) << "nothing is sent without a token";
    EXPECT_TRUE(requests_to("/cloudprint/download").empty());
}

// The account with a valid token has its printer call held at the server, and the tokenless one
// has its grant held. Both accounts are destroyed before the answers are released.
TEST_F(Gcp, RepliesAfterTheAccountIsGoneReachNothing) {
    // A call waiting for its answer, and calls waiting for a grant, when the account goes.
    std::vector<http::connection::respond_function> held;
    cloud().routes["/cloudprint/printer"] = [&held](const auto&, const auto& respond) {
        held.push_back(respond);
    };
    cloud().routes["/o/oauth2/token"] = [&held](const auto&, const auto& respond) {
        held.push_back(respond);
    };
    auto outcome = std::make_shared<json_outcome>();
    // This account already has a token, so its info call goes straight out and is held.
    auto waiting = valid_account();
    waiting->info("p", record(outcome));
    // This account has no token, so its info call and with_access_token both wait on a grant, and
    // the grant request is the second held answer.
    auto refreshing = std::make_unique<gcp>("refresh");
    refreshing->set_token_refreshed(
        [outcome](rivlet::status, const rivlet::oauth::token&) { ++outcome->calls; });
    refreshing->info("p", record(outcome));
    refreshing->with_access_token(
        [outcome](rivlet::status, const rivlet::oauth::token&) { ++outcome->calls; });
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }));
    waiting.reset();
    refreshing.reset();
    for (const auto& respond : held)
        respond(tavrel_test::answer(200, R"({"success":true,"access_token":"late","expires_in":60})"), false);
    // The condition is never true, so the loop runs for the whole timeout, long enough for any
    // stray completion to show.
    tavrel_test::run_until([] { return false; }, 300);
    // Every callback bumps this one counter, so zero means no completion and no refresh callback
    // ran after its account was gone.
    EXPECT_EQ(outcome->calls, 0);
}

// A download hands each received piece to the completion with a non-null data pointer, then calls
// it once more with null data and the final response. The body is not kept in that response.
TEST_F(Gcp, DocumentsArriveInPiecesWithTheirHeaders) {
    constexpr std::uint64_t size = 300 * 1000;
    cloud().routes["/cloudprint/download"] = tavrel_test::streaming_route(size);
    auto account = valid_account();
    std::uint64_t received = 0;
    int pieces = 0, ends = 0;
    smart_ref<http::response> final_answer;
    account->download_file(
        server.base() + "/cloudprint/download?id=job+1",
        [&](const smart_ref<http::response>& answer, const unsigned char* data, std::size_t length) {
            // A null data pointer marks the end, and the response comes with it.
            if (data == nullptr) {
                ++ends;
                final_answer = answer;
                return;
            }
            EXPECT_EQ(ends, 0) << "a piece after the end";
            ++pieces;
            received += length;
        });
    ASSERT_TRUE(tavrel_test::run_until([&ends] { return ends > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(ends, 1);
    ASSERT_TRUE(final_answer);
    EXPECT_EQ(final_answer->status, 200);
    EXPECT_EQ(received, size);
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(final_answer->body.empty()) << "pieces are handed on, not kept";
    ASSERT_EQ(cloud().seen.size(), 1u);
    const tavrel_test::cloud_request& seen = cloud().seen[0];
    EXPECT_EQ(seen.method, "GET");
    // The query reaches the server verbatim; the "+" in "job+1" is not escaped again.
    EXPECT_EQ(seen.query, "id=job+1");
    // As a GET, the download carries no body headers, but adds Accept, Cache-Control and
    // X-CloudPrint-Proxy to the usual set.
    EXPECT_EQ(seen.header_names(),
              (std::vector<std::string>{"Accept", "Authorization", "Cache-Control", "Connection", "Host",
                                        "User-Agent", "X-CloudPrint-Proxy"}));
    EXPECT_EQ(seen.header("X-CloudPrint-Proxy"), "TavrelPrinting");
    EXPECT_EQ(seen.header("Authorization"), "OAuth access-token-xyz");
    EXPECT_EQ(seen.header("Accept"), "application/pdf, image/jpeg");
    EXPECT_EQ(seen.header("Cache-Control"), "no-cache");
}

// A URL whose scheme, host or port differs from the API base is refused before any connection is
// made. The completion still runs later with a null answer, and the log names the target without
// its query.
TEST_F(Gcp, TheTokenGoesOnlyToTheApisOwnHttpsOrigin) {
    cloud().routes["/cloudprint/download"] = tavrel_test::streaming_route(10);
    route_json("/cloudprint/ticket", 200, R"({"a":1})");
    auto account = valid_account();
    // The first target reaches the same server under the name localhost, so only the host differs
    // from the API base.
    const std::vector<std::string> elsewhere = {
        server.base("localhost") + "/cloudprint/download?id=secret-query", // another host, same server
        "http://127.0.0.1:" + std::to_string(server.port()) + "/cloudprint/download?id=secret-query",
        "https://127.0.0.1:1/cloudprint/download?id=secret-query", // another port
        "not a uri at all",
    };
    CaptureStderr();
    for (const std::string& target : elsewhere) {
        SCOPED_TRACE(target);
        int calls = 0;
        smart_ref<http::response> answer = make_ref<http::response>(1, 1, 200, false);
        account->download_file(
            target, [&](const smart_ref<http::response>& got, const unsigned char* data, std::size_t) {
                ++calls;
                answer = got;
                EXPECT_EQ(data, nullptr);
            });
        // Refusal is not reported from inside download_file; the completion is queued to run
        // later.
        EXPECT_EQ(calls, 0) << "the completion runs later";
        auto outcome = std::make_shared<json_outcome>();
        // The same target, with "download" replaced by "ticket", checks download_job's refusal,
        // for example ".../cloudprint/ticket?id=secret-query".
        account->download_job(replace_all(target, "download", "ticket"), record(outcome));
        settle(outcome);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(answer);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, rivlet::error::network_error);
    }
    const std::string log = GetCapturedStderr();
    // No request of any case reached the server.
    EXPECT_TRUE(cloud().seen.empty());
    EXPECT_NE(log.find("not sending the account's token to https://localhost:"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-query"), std::string::npos) << log;
}

// download_job adds "format=ppd" to the ticket query, joined with "&" when a query exists and
// standing alone otherwise. A non-2xx answer gives network_error and a null reply.
TEST_F(Gcp, TicketsAskForThePpdFormat) {
    route_json("/cloudprint/ticket", 200, R"({"version":"1.0","print":{"copies":2}})");
    auto account = valid_account();
    const struct {
        const char* suffix;
        const char* query;
    } cases[] = {{"?printerid=p&jobid=j", "printerid=p&jobid=j&format=ppd"}, {"", "format=ppd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        cloud().seen.clear();
        auto outcome = std::make_shared<json_outcome>();
        account->download_job(server.base() + "/cloudprint/ticket" + c.suffix, record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, 0);
        EXPECT_EQ((*(*outcome->reply)["print"])["copies"]->as_integer(), 2);
        ASSERT_EQ(cloud().seen.size(), 1u);
        EXPECT_EQ(cloud().seen[0].query, c.query);
        // Unlike download_file, a ticket request sends no Accept header.
        EXPECT_EQ(cloud().seen[0].header_names(),
                  (std::vector<std::string>{"Authorization", "Cache-Control", "Connection", "Host",
                                            "User-Agent", "X-CloudPrint-Proxy"}));
    }
    route_json("/cloudprint/ticket", 404, "gone");
    auto outcome = std::make_shared<json_outcome>();
    account->download_job(server.base() + "/cloudprint/ticket?x=1", record(outcome));
    settle(outcome);
    EXPECT_EQ(outcome->status, rivlet::error::network_error);
    EXPECT_EQ(outcome->reply->type(), json::null_type);
}

// A 50 MiB download must not raise resident memory by resident_limit or more, and no piece may
// exceed 64 KiB.
TEST_F(Gcp, ALargeDocumentStreamsWithoutGrowingTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || TAVREL_HAS_ASAN
    // AddressSanitizer keeps freed blocks in quarantine, where they count as resident: the measuring
    // runs in a copy of this program without quarantine.
    if (std::getenv(unquarantined_marker) == nullptr) {
        // Existing ASAN_OPTIONS are kept, and quarantine_size_mb=0 is appended with the ":"
        // separator when options already exist.
        std::string options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=0";
        const std::string output = folder / "child.log";
        // The child runs only this test with the marker set, so it skips this branch and takes the
        // measurement itself.
        const int status =
            run_this_program({"--gtest_filter=Gcp.ALargeDocumentStreamsWithoutGrowingTheProcess"},
                             {"ASAN_OPTIONS=" + options, std::string(unquarantined_marker) + "=1"}, output);
        // On failure, the child's own output is shown from its log file.
        EXPECT_EQ(status, 0) << read_file(output);
        return;
    }
#endif
    // This size is far above resident_limit, so keeping the body in memory would fail the growth
    // check.
    constexpr std::uint64_t size = 50ull * 1024 * 1024;
    cloud().routes["/cloudprint/download"] = tavrel_test::streaming_route(size);
    auto account = valid_account();
    std::uint64_t received = 0;
    std::size_t largest = 0;
    int ends = 0;
    smart_ref<http::response> final_answer;
    // Warm up the connection path once so that its one-time allocations do not count.
    {
        int warm = 0;
        // The warm-up download uses its own route, so the measured download still finds its own
        // route in place.
        cloud().routes["/cloudprint/small"] = tavrel_test::streaming_route(100 * 1000);
        account->download_file(
            server.base() + "/cloudprint/small",
            [&warm](const auto&, const unsigned char* data, std::size_t) { warm += !data; });
        ASSERT_TRUE(tavrel_test::run_until([&warm] { return warm > 0; }));
    }
    const std::size_t before = resident_bytes();
    std::size_t peak = before;
    account->download_file(
        server.base() + "/cloudprint/download",
        [&](const smart_ref<http::response>& answer, const unsigned char* data, std::size_t length) {
            if (data == nullptr) {
                ++ends;
                final_answer = answer;
                return;
            }
            received += length;
            largest = std::max(largest, length);
            // 0xFFFFF is one MiB minus one, so this is true when the piece just received crossed a
            // MiB boundary. For example, received 1,048,600 after a 65,536-byte piece leaves 24 <
            // 65,536, so about one sample is taken per MiB.
            if ((received & 0xFFFFF) < length)
                peak = std::max(peak, resident_bytes());
        });
    // The timeout is raised well above the default for the 50 MiB transfer.
    ASSERT_TRUE(tavrel_test::run_until([&ends] { return ends > 0; }, 120000));
    ASSERT_TRUE(final_answer);
    EXPECT_EQ(final_answer->status, 200);
    EXPECT_EQ(received, size);
    EXPECT_LE(largest, 64u * 1024);
    // The peak is compared with a final reading too, in case memory rose after the last sample.
    const std::size_t growth = std::max(peak, resident_bytes()) - before;
    // The growth is recorded in the test report as a property, even when the check passes.
    RecordProperty("rss_growth_bytes", std::to_string(growth));
    EXPECT_LT(growth, resident_limit) << "grew by " << growth << " bytes";
}

TEST_F(Gcp, ADocumentBeyondTheBodyCapFails) {
    // One byte over the client's body cap must end the download as a failure.
    constexpr std::uint64_t size = http::client::max_body_size + 1;
    cloud().routes["/cloudprint/download"] = tavrel_test::streaming_route(size);
    auto account = valid_account();
    std::uint64_t received = 0;
    int ends = 0;
    // The answer is preset to a real response, so a null at the end proves the completion reported
    // failure.
    smart_ref<http::response> final_answer = make_ref<http::response>(1, 1, 200, false);
    account->download_file(
        server.base() + "/cloudprint/download",
        [&](const smart_ref<http::response>& answer, const unsigned char* data, std::size_t length) {
            if (data == nullptr) {
                ++ends;
                final_answer = answer;
            } else {
                received += length;
            }
        });
    ASSERT_TRUE(tavrel_test::run_until([&ends] { return ends > 0; }, 120000));
    tavrel_test::drain();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(final_answer) << "a cut-off document must not look complete";
    // Pieces handed on before the cut-off never add up to more than the cap.
    EXPECT_LE(received, http::client::max_body_size);
}

// The control failure and the ticket 500 must be logged by path, with error code or status.
// Neither the tokens, the form fields, the query nor the client secret may appear, raw or escaped.
TEST_F(Gcp, TheLogHoldsNoSecret) {
    route_json("/o/oauth2/token", 200, R"({"access_token":"SECRET-ACCESS","expires_in":3600})");
    route_json("/cloudprint/control", 200, R"({"success":false,"errorCode":1,"message":"nope"})");
    route_json("/cloudprint/ticket", 500, "");
    const int level = rivlet::get_log_level();
    // Debug level covers the token grant and the control call, so debug lines are checked for
    // secrets too.
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    {
        gcp account("SECRET-REFRESH");
        auto outcome = std::make_shared<json_outcome>();
        account.control("SECRET-FORM-JOB", gcp::error, 1, "SECRET-FORM-MESSAGE", record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->status, rivlet::error::network_error);
        // Info level for the ticket call checks the same at the usual level.
        rivlet::log::set_level(rivlet::log::info);
        outcome = std::make_shared<json_outcome>();
        account.download_job(server.base() + "/cloudprint/ticket?jobid=SECRET-QUERY", record(outcome));
        settle(outcome);
        EXPECT_EQ(outcome->status, rivlet::error::network_error);
    }
    // The level is restored before any assertion, so a failure cannot leave debug logging on for
    // later tests.
    rivlet::log::set_level(level);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("/cloudprint/control returned error code 1 (nope)"), std::string::npos) << log;
    EXPECT_NE(log.find("/cloudprint/ticket returned status code 500"), std::string::npos) << log;
    // "SECRET-FORM" matches both the job id and the message. The client secret is checked escaped
    // as well, because the grant body carries it escaped.
    for (const std::string& secret :
         std::vector<std::string>{"SECRET-ACCESS", "SECRET-REFRESH", "SECRET-FORM", "SECRET-QUERY",
                                  rivlet::uri::escape(client_secret), client_secret})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The HTTP client's own lines name the URI without its query, where a document or ticket address
// may carry secrets. (The request line of the debug trace is the HTTP layer's and is left aside.)
TEST_F(Gcp, TheHttpClientLogsUrisWithoutTheirQuery) {
    // The redirect target carries a query with a secret, to check that the client's redirect line
    // drops it.
    cloud().routes["/cloudprint/moved"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(302, "", {{"Location", "/cloudprint/here?token=SECRET-REDIRECT"}}),
                false);
    };
    route_json("/cloudprint/here", 200, "{}");
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    int answered = 0;
    for (const std::string& target : {server.base() + "/cloudprint/moved?token=SECRET-FIRST",
                                      std::string("https://127.0.0.1:1/x?token=SECRET-REFUSED")}) {
        // Requests go straight to the HTTP client, without the account, so only the client's own
        // log lines are under test.
        auto outgoing = make_ref<http::request>(static_cast<std::int32_t>(http::method::get), 1, 1,
                                                make_ref<rivlet::uri>(target));
        outgoing->set_response_handler([&answered](const smart_ref<http::response>&) { ++answered; });
        http::client::really_send(outgoing);
    }
    // The level is restored and the capture ended before the ASSERT, because an early return would
    // otherwise leave both changed.
    const bool ended = tavrel_test::run_until([&answered] { return answered == 2; });
    rivlet::log::set_level(level);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(ended);
    std::vector<std::string> client_lines;
    std::istringstream lines(log);
    // Only the client's redirect and connect lines are kept; the debug trace's request line is
    // left aside.
    for (std::string line; std::getline(lines, line);)
        if (line.find("redirecting HTTP request to") != std::string::npos ||
            line.find("trying to connect to uri") != std::string::npos)
            client_lines.push_back(line);
    ASSERT_EQ(client_lines.size(), 2u) << log;
    // Each line gets a "\n" appended, so the search for "/cloudprint/here\n" fails if anything,
    // such as a query, follows the path.
    const std::string all = client_lines[0] + "\n" + client_lines[1] + "\n";
    EXPECT_NE(all.find("redirecting HTTP request to " + server.base() + "/cloudprint/here\n"),
              std::string::npos)
        << all;
    // The refused target is logged quoted, and it must end at the path "/x".
    EXPECT_NE(all.find("trying to connect to uri 'https://127.0.0.1:1/x'"), std::string::npos) << all;
    for (const std::string& line : client_lines)
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

} // namespace
