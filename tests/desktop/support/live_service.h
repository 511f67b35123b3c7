// The real TavrelService for the settings window tests, in the test program's own namespaces: PAM
// checks passwords with pam_matrix against the test's own file and the daemon account is an
// administrator (a group file of the test's own); each data folder is set up once and the service is
// started and stopped on any of them at log level 20. An administrator's one-call JSON-RPC client
// (python3-websockets) makes the changes the tests need.
#pragma once

#include "desktop/support/desktop_peers.h"
#include "desktop/support/settings_window.h"
#include "support/administrator_call.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_test {

constexpr const char* live_administrator = "daemon";
constexpr const char* live_password = "Live-adm1n-pass";


// The methods of the requests the service received, in order, from its level-20 log.
inline std::vector<std::string> received_methods(const std::string& log) {
    std::vector<std::string> methods;
    const std::string marker = "msg = ";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::size_t key = line.find("\"method\":\"");
        if (key == std::string::npos)
            continue;
        const std::size_t start = key + 10;
        methods.push_back(line.substr(start, line.find('"', start) - start));
    }
    return methods;
}

class live_service {
public:
    live_service() {
        if (::geteuid() != 0) {
            why_ = "needs root and pam_matrix (libpam-wrapper)";
            return;
        }
        mounts_ = std::make_unique<administrator_mounts>(folder_.path(), live_administrator, live_password);
        if (!mounts_->ready()) {
            why_ = mounts_->why();
            return;
        }
        ready_ = true;
    }
    live_service(const live_service&) = delete;
    live_service& operator=(const live_service&) = delete;
    ~live_service() {
        stop();
        mounts_.reset();
    }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

    // Starts the service on the data folder called name, set up on first use; false with the reason
    // in why() when it does not reach its run loop.
    bool start(const std::string& name, const std::vector<std::string>& settings = {}) {
        stop();
        const std::string data = folder_ / name;
        if (!std::filesystem::exists(data)) {
            std::filesystem::create_directories(data);
            if (!set_up(data))
                return false;
        }
        std::vector<std::string> environment = {"ProgramData=" + data, "TAVREL_LOG_LEVEL=20"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        service_ = std::make_unique<service_process>(std::vector<std::string>{}, environment);
        if (!service_->wait_for("Starting run loop")) {
            why_ = "the service did not start: " + service_->log();
            return false;
        }
        // The service hands its log level to every client: the settings window logs at 20 too.
        if (!wait_for_port("127.0.0.1", recording_server::port, desktop_guard_ms) ||
            !admin_call("set_log_level", "[20]") || !service_->wait_for("\"method\":\"set_log_level\"")) {
            why_ = "the service did not take log level 20: " + service_->log();
            return false;
        }
        mark_ = service_->log().size();
        return true;
    }
    // Stops the running service (SIGTERM) and keeps its log.
    void stop() {
        if (!service_)
            return;
        service_->stop_with(SIGTERM);
        past_logs_ += service_->log();
        service_.reset();
    }
    // Reads the running service's output until text has appeared.
    bool wait_for(const std::string& text) { return service_ && service_->wait_for(text); }
    // The methods of the requests the running service received after its start-up call, in order.
    std::vector<std::string> requests() const {
        return service_ ? received_methods(service_->log().substr(mark_)) : std::vector<std::string>{};
    }
    // One administrator's call: logs in, calls method with the token and the elements of the JSON
    // array params_json, and returns whether the service answered without error.
    bool admin_call(const std::string& method, const std::string& params_json) const {
        const std::string script = folder_ / "admin_call.py";
        if (!std::filesystem::exists(script))
            std::ofstream(script) << administrator_call_script;
        program_run call("/usr/bin/python3",
                         {script, live_administrator, live_password, method, params_json});
        return call.finish() == 0;
    }
    // Everything every run has written so far.
    std::string log() const { return past_logs_ + (service_ ? service_->log() : std::string()); }

    const temp_folder& folder() const { return folder_; }

private:
    // Sets the data folder up and stores log level 20 in it, in a network namespace of its own: a
    // settings window already waiting for a service must not log in to these runs, or it would take
    // their level 3 and its log would stop showing what the tests wait for.
    bool set_up(const std::string& data) {
        const std::string script = folder_ / "admin_call.py";
        if (!std::filesystem::exists(script))
            std::ofstream(script) << administrator_call_script;
        const std::string steps = folder_ / "set_up.sh";
        // Its tasks end at once: printer discovery would add requests of its own to the log.
        std::ofstream(steps) << R"SH(set -e
ip link set lo up
"$1" --setup /bin/true "$2"
"$1" & service=$!
trap 'kill -KILL $service 2>/dev/null || true' EXIT
# The service's port comes up after its set-up; a refused call is tried again (bounded).
for attempt in $(seq 300); do
  if /usr/bin/python3 "$3" "$4" "$5" set_log_level '[20]' >/dev/null 2>&1; then
    kill -TERM $service
    wait $service || true
    exit 0
  fi
  kill -0 $service
  sleep 0.2
done
exit 1
)SH";
        program_run setup("/usr/bin/unshare",
                          {"-n", "/bin/sh", steps, TAVREL_SERVICE_PROGRAM, folder_ / "www", script,
                           live_administrator, live_password},
                          {"ProgramData=" + data, "TAVREL_LOG_LEVEL=3"});
        if (setup.finish() != 0) {
            why_ = "setup failed: " + setup.log();
            return false;
        }
        return true;
    }

    temp_folder folder_;
    std::unique_ptr<service_process> service_;
    std::string past_logs_;
    std::size_t mark_ = 0;
    std::unique_ptr<administrator_mounts> mounts_;
    bool ready_ = false;
    std::string why_;
};

// The settings window's test against a live service of its own; skipped where none can run.
class live_settings_window_test : public settings_window_test {
protected:
    void SetUp() override {
        settings_window_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        service = std::make_unique<live_service>();
        if (!service->ready())
            GTEST_SKIP() << service->why();
    }
    void TearDown() override {
        window.reset();
        service.reset();
        settings_window_test::TearDown();
    }

    std::unique_ptr<live_service> service;
};

} // namespace tavrel_test
