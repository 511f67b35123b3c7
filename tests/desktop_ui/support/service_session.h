// The service for the settings window tests: TavrelService set up and run in a console inside the
// test program's namespaces, PAM checking passwords against the test's own file with the daemon
// account an administrator, and an administrator's JSON-RPC observer (python3-websockets) that
// subscribes to every change and records each notification it hears.
#pragma once

#include "support/loopback_peers.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrel_test {

// The administrator the service lets in.
constexpr const char* administrator = "daemon";
constexpr const char* administrator_password = "d-secret";

// How the service runs: its log level and environment entries of the test's.
struct service_options {
    std::string log_level = "3";
    std::vector<std::string> environment;
};

// Needs root and pam_matrix; why() says what is missing when ready() is false.
class service_session {
public:
    explicit service_session(const service_options& options = {}) {
        if (::geteuid() != 0) {
            why_ = "switching accounts needs root";
            return;
        }
        mounts_ =
            std::make_unique<administrator_mounts>(folder_.path(), administrator, administrator_password);
        if (!mounts_->ready()) {
            why_ = mounts_->why();
            return;
        }
        const std::string data = folder_ / "data";
        std::filesystem::create_directories(data);
        service_process setup({"--setup", TAVREL_DESKTOP_PROGRAM, folder_ / "www"},
                              {"ProgramData=" + data, "TAVREL_LOG_LEVEL=3"});
        if (setup.finish() != 0) {
            why_ = "setup failed: " + setup.log();
            return;
        }
        std::vector<std::string> settings = {"ProgramData=" + data, "TAVREL_LOG_LEVEL=" + options.log_level};
        settings.insert(settings.end(), options.environment.begin(), options.environment.end());
        service_ = std::make_unique<service_process>(std::vector<std::string>{}, settings);
        if (!service_->wait_for("Starting run loop")) {
            why_ = "the service did not start: " + service_->log();
            return;
        }
        ready_ = true;
    }
    service_session(const service_session&) = delete;
    service_session& operator=(const service_session&) = delete;
    ~service_session() {
        if (service_)
            service_->stop_with(SIGTERM);
        service_.reset();
        mounts_.reset();
    }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    std::string log() const { return service_ ? service_->log() : why_; }
    // The log with whatever the service has written since the last look.
    std::string read_log() { return service_ ? service_->read_available() : why_; }
    // Ends the service (SIGTERM) and returns its whole log.
    std::string stop() {
        if (!service_)
            return why_;
        service_->stop_with(SIGTERM);
        return service_->log();
    }
    const temp_folder& folder() const { return folder_; }

private:
    temp_folder folder_;
    std::unique_ptr<service_process> service_;
    std::unique_ptr<administrator_mounts> mounts_;
    bool ready_ = false;
    std::string why_;
};

inline const char* observer_script = R"PY(
import asyncio, json, sys, websockets
uri, user, password, record = sys.argv[1], sys.argv[2], sys.argv[3], open(sys.argv[4], 'a', buffering=1)
async def main():
    # No keepalive pings: on a loaded machine a late pong would close the connection and the record
    # would silently miss what came after.
    async with websockets.connect(uri, ping_interval=None, max_size=None) as ws:
        ident = 0
        async def call(method, params):
            nonlocal ident
            ident += 1
            await ws.send(json.dumps({'jsonrpc': '2.0', 'id': ident, 'method': method, 'params': params}))
            while True:
                text = await ws.recv()
                message = json.loads(text)
                if message.get('id') == ident:
                    return message
                record.write(text + '\n')
        token = (await call('login', [user, password]))['result'][0]
        for method in ('on_properties_changed', 'on_namespaces_changed', 'on_services_changed'):
            await call(method, [token])
        record.write('READY\n')
        try:
            async for text in ws:
                record.write(text + '\n')
        finally:
            record.write('CLOSED %s\n' % ws.close_code)
asyncio.run(main())
)PY";

// An administrator's connection that records every notification, one JSON text per line, and a
// "READY" line once its subscriptions are answered.
class admin_observer {
public:
    explicit admin_observer(const temp_folder& folder) : record_(folder / "observer.txt") {
        std::ofstream(folder / "observer.py") << observer_script;
        std::ofstream(record_).flush();
        client_ =
            std::make_unique<program>(std::vector<std::string>{"/usr/bin/python3", folder / "observer.py",
                                                               "ws://127.0.0.1:9631/jsonrpc", administrator,
                                                               administrator_password, record_},
                                      folder / "observer.log", program::ends::with_caller);
    }

    std::string record() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every notification heard, in order: those the subscriptions sent at once (the current state)
    // and those that came after.
    std::vector<std::string> notifications() const {
        std::vector<std::string> lines;
        std::istringstream text(record());
        std::string line;
        while (std::getline(text, line))
            if (line != "READY" && line.rfind("CLOSED", 0) != 0)
                lines.push_back(line);
        return lines;
    }
    // Polls the record until it holds text (a failure guard of guard_ms only).
    bool wait_for(const std::string& text, int guard_ms = 30000) const {
        for (int waited = 0; waited < guard_ms; waited += 20) {
            if (record().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling the record for a condition
        }
        return false;
    }

private:
    std::string record_;
    std::unique_ptr<program> client_;
};

} // namespace tavrel_test
