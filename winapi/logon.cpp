// PAM conversation and account checks behind the logon call, and the per-name throttle.
#include "winapi/logon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string_view>

namespace winapi {

namespace {

// PAM refuses longer answers anyway; this keeps a huge password from being copied around.
constexpr std::size_t max_password_size = 1024;
constexpr std::size_t max_user_name_size = 256;

std::mutex config_mutex;
std::string config_folder;

struct credentials {
    const std::string* user;
    const std::string* password;
};

// Answers the module's prompts: the password to a hidden prompt, the user name to a visible one.
int converse(int count, const ::pam_message** messages, ::pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const credentials& given = *static_cast<const credentials*>(data);
    auto* replies =
        static_cast<::pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(::pam_response)));
    if (replies == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const std::string* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answer = given.password;
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = given.user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            break;
        }
        if (answer == nullptr || (replies[i].resp = ::strdup(answer->c_str())) == nullptr) {
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    ::explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
                    std::free(replies[j].resp);
                }
            }
            std::free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// The throttle stands in for the module's own pause after a failure, which would otherwise hold the
// calling thread for seconds.
void no_fail_delay(int, unsigned, void*) {}

error_code error_from_pam(int result) {
    switch (result) {
    case PAM_SUCCESS:
        return ERROR_SUCCESS;
    case PAM_ACCT_EXPIRED:
        return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
        return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED:
        return ERROR_ACCOUNT_RESTRICTION;
    case PAM_MAXTRIES:
        return ERROR_ACCOUNT_LOCKED_OUT;
    case PAM_BUF_ERR:
        return ERROR_NOT_ENOUGH_MEMORY;
    // A broken set-up says nothing about the password: not counted against the name.
    case PAM_ABORT:
    case PAM_SYSTEM_ERR:
    case PAM_SERVICE_ERR:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
        return ERROR_GEN_FAILURE;
    default:
        return ERROR_LOGON_FAILURE;
    }
}

error_code authenticate(const std::string& user, const std::string& password) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        folder = config_folder;
    }
    credentials given{&user, &password};
    const ::pam_conv conversation{converse, &given};
    ::pam_handle_t* handle = nullptr;
    int result = ::pam_start_confdir(PAM_SERVICE_NAME, user.c_str(), &conversation,
                                     folder.empty() ? nullptr : folder.c_str(), &handle);
    if (result != PAM_SUCCESS)
        return ERROR_GEN_FAILURE;
    ::pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&no_fail_delay));
    result = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, result);
    return error_from_pam(result);
}

} // namespace

void set_pam_config_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(config_mutex);
    config_folder = folder;
}

std::chrono::steady_clock::time_point logon_refusal_time(std::chrono::steady_clock::time_point started,
                                                         std::chrono::steady_clock::time_point now) {
    const std::chrono::steady_clock::duration step = logon_refusal_step;
    const std::chrono::steady_clock::duration elapsed = now > started ? now - started : step;
    const auto steps = std::max<std::chrono::steady_clock::rep>(
        1, (elapsed + step - std::chrono::steady_clock::duration(1)) / step);
    return started + steps * step;
}

std::uint64_t logon_refusal_wait_ms(std::chrono::steady_clock::time_point started) {
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(logon_refusal_time(started, now) - now);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, wait.count()));
}

logon_throttle::logon_throttle(std::function<clock::time_point()> now) : now_(std::move(now)) {}

bool logon_throttle::allowed(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(user);
    return found == records_.end() || now_() >= found->second.locked_until;
}

void logon_throttle::failed(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point now = now_();
    auto found = records_.find(user);
    if (found == records_.end()) {
        make_room(now);
        found = records_.emplace(user, record{}).first;
    }
    record& entry = found->second;
    entry.failures += 1;
    entry.last_failure = now;
    if (entry.failures <= free_failures)
        return;
    clock::duration lockout = first_lockout;
    for (unsigned extra = entry.failures - free_failures - 1; extra > 0 && lockout < max_lockout; --extra)
        lockout *= 2;
    entry.locked_until = now + std::min(lockout, max_lockout);
}

void logon_throttle::succeeded(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(user);
}

// Keeps the table bounded: names no longer locked go first, then the one that failed longest ago.
void logon_throttle::make_room(clock::time_point now) {
    if (records_.size() < max_tracked_names)
        return;
    for (auto entry = records_.begin(); entry != records_.end();) {
        if (entry->second.locked_until <= now)
            entry = records_.erase(entry);
        else
            ++entry;
    }
    if (records_.size() < max_tracked_names)
        return;
    auto oldest = records_.begin();
    for (auto entry = records_.begin(); entry != records_.end(); ++entry) {
        if (entry->second.last_failure < oldest->second.last_failure)
            oldest = entry;
    }
    records_.erase(oldest);
}

namespace {

// The password and the account checked under the throttle, without a token.
error_code check_logon(const std::string& user, const std::string& password, logon_throttle& throttle) {
    if (user.empty() || user.size() > max_user_name_size || password.size() > max_password_size ||
        user.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
        return ERROR_LOGON_FAILURE;
    if (!throttle.allowed(user))
        return ERROR_ACCOUNT_LOCKED_OUT;
    const error_code error = authenticate(user, password);
    if (error == ERROR_LOGON_FAILURE || error == ERROR_ACCOUNT_LOCKED_OUT) {
        throttle.failed(user);
        return error;
    }
    if (error != ERROR_SUCCESS)
        return error;
    throttle.succeeded(user);
    return ERROR_SUCCESS;
}

logon_throttle& process_throttle() {
    static logon_throttle throttle;
    return throttle;
}

} // namespace

error_code logon_user(const std::string& user, const std::string& password, logon_throttle& throttle,
                      token& result) {
    const error_code error = check_logon(user, password, throttle);
    if (error != ERROR_SUCCESS)
        return error;
    // PAM may know accounts that have no local record (a test database); they cannot run a process here.
    return token_for_user(user, result) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

error_code logon_user(const std::string& user, const std::string& password, token& result) {
    return logon_user(user, password, process_throttle(), result);
}

error_code network_logon(const std::string& user, const std::string& password) {
    return check_logon(user, password, process_throttle());
}

error_code network_logon(const std::string& user, const std::string& password, logon_throttle& throttle) {
    return check_logon(user, password, throttle);
}

} // namespace winapi
