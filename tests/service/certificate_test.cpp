// Tests of the certificate the running service serves on its port: made at the first start in the
// service's folder and served again after restarts and from a copy of the folder, named for this
// computer, its ".local" name and its wide-area names, and replaced when a kept one no longer serves.
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVPlatform.h"
#include "winapi/text.h"

#include "support/loopback_peers.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

using tavrel_test::run_command;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The SHA-256 fingerprint of the certificate a TLS client of the port is shown; empty when none.
std::string served_fingerprint() {
    const auto [code, output] =
        run_command("openssl s_client -connect 127.0.0.1:9631 -servername localhost "
                    "</dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    return code == 0 ? output : std::string();
}

// Whether openssl's listing of subjectAltName holds the DNS name whole.
bool names(const std::string& shown, const std::string& name) {
    const std::string entry = "DNS:" + name;
    for (std::size_t at = shown.find(entry); at != std::string::npos; at = shown.find(entry, at + 1)) {
        const std::size_t end = at + entry.size();
        if (end == shown.size() || shown[end] == ',' || shown[end] == '\n')
            return true;
    }
    return false;
}

std::string file_fingerprint(const std::string& path) {
    const auto [code, output] = run_command("openssl x509 -noout -fingerprint -sha256 -in " + path);
    return code == 0 ? output : std::string();
}

class KeptCertificate : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the fixed port needs a network namespace of the test's own (root)";
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        }
    }

    // The service serving port 9631 with its data below program_data.
    void Start(const std::string& program_data) {
        if (service) {
            ASSERT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        }
        service = std::make_unique<tavrel_test::service_process>(program_data, "3");
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
    }
    void Stop() {
        ASSERT_TRUE(service);
        ASSERT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        service.reset();
    }

    std::string service_folder() const { return folder / "Marnwick/Tavrel"; }
    std::string certificate_path() const { return service_folder() + "/tls-certificate.pem"; }
    std::string key_path() const { return service_folder() + "/tls-key.pem"; }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::service_process> service;
};

TEST_F(KeptCertificate, IsMadeOnceAndServedAfterRestartsAndFromACopyOfTheFolder) {
    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    const std::string first = served_fingerprint();
    ASSERT_FALSE(first.empty()) << service->log();
    EXPECT_EQ(file_fingerprint(certificate_path()), first);

    struct stat key_facts {};
    ASSERT_EQ(::stat(key_path().c_str(), &key_facts), 0);
    EXPECT_EQ(key_facts.st_mode & 07777, 0600u);
    EXPECT_EQ(key_facts.st_uid, ::geteuid());

    // Named for this computer, not for a library's sample.
    const std::string host = lower(rivlet::platform::host_name());
    const auto [shown_code, shown] = run_command(
        "openssl x509 -noout -subject -ext subjectAltName,basicConstraints -in " + certificate_path());
    ASSERT_EQ(shown_code, 0) << shown;
    EXPECT_NE(shown.find("CN = " + host), std::string::npos) << shown;
    EXPECT_EQ(shown.find("OpenSSL"), std::string::npos) << shown;
    for (const std::string& name : {std::string("localhost"), host, host + ".local"})
        EXPECT_TRUE(names(shown, name)) << name << "\n" << shown;
    EXPECT_NE(shown.find("CA:FALSE"), std::string::npos) << shown;
    // Good for years: nowhere near its renewal.
    EXPECT_EQ(run_command("openssl x509 -noout -checkend 157680000 -in " + certificate_path()).first, 0);

    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    EXPECT_EQ(served_fingerprint(), first) << "the same certificate after a restart";
    ASSERT_NO_FATAL_FAILURE(Stop());

    // A copy of the data folder, as a backup of it restored elsewhere would be.
    tavrel_test::temp_folder restored;
    ASSERT_EQ(run_command("cp -a " + folder.path() + "/. " + restored.path()).first, 0);
    ASSERT_NO_FATAL_FAILURE(Start(restored.path()));
    EXPECT_EQ(served_fingerprint(), first) << "the same certificate from a copy of the folder";
}

// A kept pair that no longer serves is replaced at the start; one that does is served as it is.
TEST_F(KeptCertificate, AKeptPairIsReplacedWhenItExpiresSoonLacksANameOrItsKeyIsNotPrivate) {
    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::string host = lower(rivlet::platform::host_name());
    const std::string all_names = "DNS:localhost,DNS:" + host + ",DNS:" + host + ".local";
    const struct {
        const char* what;
        int days;
        std::string names;
        mode_t key_mode;
        bool kept;
    } cases[] = {
        {"expires in ten days", 10, all_names, 0600, false},
        {"names only localhost", 365, "DNS:localhost", 0600, false},
        {"key readable by others", 365, all_names, 0644, false},
        {"fit", 365, all_names, 0600, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto [made, output] =
            run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + host + " -days " +
                        std::to_string(entry.days) + " -addext subjectAltName=" + entry.names + " -keyout " +
                        key_path() + " -out " + certificate_path());
        ASSERT_EQ(made, 0) << output;
        ASSERT_EQ(::chmod(key_path().c_str(), entry.key_mode), 0);
        const std::string planted = file_fingerprint(certificate_path());
        ASSERT_FALSE(planted.empty());

        ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
        const std::string served = served_fingerprint();
        ASSERT_FALSE(served.empty()) << service->log();
        EXPECT_EQ(served == planted, entry.kept) << service->log();
        EXPECT_EQ(file_fingerprint(certificate_path()), served);
        struct stat key_facts {};
        ASSERT_EQ(::stat(key_path().c_str(), &key_facts), 0);
        EXPECT_EQ(key_facts.st_mode & 07777, entry.kept ? entry.key_mode : 0600u);
        // More than the renewal's 30 days left.
        EXPECT_EQ(run_command("openssl x509 -noout -checkend 2592000 -in " + certificate_path()).first, 0);
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
}

// A wide-area zone added since the certificate was made: the next start names the computer there too.
TEST_F(KeptCertificate, NamesThisComputerInEveryWideAreaZone) {
    tavrel_test::program_data_scope scope{folder.path()};
    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    const std::string first = served_fingerprint();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(service_folder() + "/data")));
    ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    const smart_ref<tavrel::nomspace> zone = make_ref<tavrel::nomspace>("air://Printers.Example.org.");
    ASSERT_TRUE(zone->save(true));

    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    const std::string served = served_fingerprint();
    EXPECT_NE(served, first);
    const std::string host = lower(rivlet::platform::host_name());
    const auto [code, shown] =
        run_command("openssl x509 -noout -ext subjectAltName -in " + certificate_path());
    EXPECT_TRUE(names(shown, host + ".printers.example.org")) << shown;
    EXPECT_TRUE(names(shown, host + ".local")) << shown;

    // Kept from then on.
    ASSERT_NO_FATAL_FAILURE(Start(folder.path()));
    EXPECT_EQ(served_fingerprint(), served);
}

} // namespace
