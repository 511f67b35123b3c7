// The service API as an administrator of this machine calls it on the running service: PAM checks the
// password with pam_matrix against a file of the test's own, and the account is in "adm" by a group
// file of the test's own, both mounted in this thread's mount namespace; each call logs in on a new
// WebSocket (python3-websockets) and prints the reply.
#pragma once

#include "support/administrator_call.h"
#include "support/own_mounts.h"
#include "support/pam_matrix.h"
#include "support/program_run.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel_test {

class administrator_calls {
public:
    // The set-up lives in folder.
    explicit administrator_calls(const std::string& folder) : folder_(folder) {
        if (!own_mount_namespace()) {
            why_ = "no mount namespace of the test's own";
            return;
        }
        mounts_ = std::make_unique<administrator_mounts>(folder, user, password);
        if (!mounts_->ready()) {
            why_ = mounts_->why();
            return;
        }
        std::ofstream(script()) << administrator_call_script;
        std::ofstream(side_by_side_script()) << administrator_calls_script;
    }

    bool ready() const { return mounts_ && mounts_->ready(); }
    const std::string& why() const { return why_; }

    // The reply to method called with the token and the elements of the JSON array params_json, as
    // compact JSON with sorted keys ("login: ..." and the login's reply when that was refused); the
    // client's own errors otherwise.
    std::string call(const std::string& method, const std::string& params_json) const {
        program_run client("/usr/bin/python3", {script(), user, password, method, params_json});
        client.finish();
        std::string reply = client.log();
        while (!reply.empty() && reply.back() == '\n')
            reply.pop_back();
        return reply;
    }

    // The replies to calls made side by side ({method, JSON array of parameters} each), in their order,
    // as call gives them ("login refused" for a call whose login was).
    std::vector<std::string>
    calls_side_by_side(const std::vector<std::pair<std::string, std::string>>& calls) const {
        std::vector<std::string> arguments{side_by_side_script(), user, password};
        for (const auto& [method, params_json] : calls)
            arguments.insert(arguments.end(), {method, params_json});
        program_run client("/usr/bin/python3", arguments);
        client.finish();
        std::vector<std::string> replies;
        std::istringstream lines(client.log());
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                replies.push_back(line);
        return replies;
    }

    // An account of this system, which pam_matrix knows by the test's file.
    static constexpr const char* user = "daemon";
    static constexpr const char* password = "St0rage-adm1n";

private:
    std::string script() const { return folder_ + "/administrator_call.py"; }
    std::string side_by_side_script() const { return folder_ + "/administrator_calls.py"; }

    std::string folder_;
    std::unique_ptr<administrator_mounts> mounts_;
    std::string why_;
};

} // namespace tavrel_test
