// PAM conversation and account checks behind the logon calls, and the throttle by name and by client.
#include "winapi/logon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <security/pam_appl.h>
#include <string_view>

namespace winapi {

namespace {

// PAM refuses longer answers anyway; this keeps a huge password from being copied around.
constexpr std::size_t max_password_size = 1024;
// This limit also bounds the domain-qualified names that logon_from builds before they are checked
// as accounts.
constexpr std::size_t max_user_name_size = 256;

// folder is read and written under mutex. Empty means PAM's default configuration place, because
// authenticate then passes null.
struct pam_config {
    std::mutex mutex;
    std::string folder;
};

// Never destroyed: a check that a worker picks up after main has returned still reads it.
pam_config& config() {
    static pam_config* const shared = new pam_config;
    return *shared;
}

// Pointers borrowed from authenticate's arguments. They are valid only while its PAM transaction
// runs.
struct credentials {
    const std::string* user;
    const std::string* password;
};

// Answers the module's prompts: the password to a hidden prompt, the user name to a visible one.
int converse(int count, const ::pam_message** messages, ::pam_response** responses, void* data) {
    // This bounds the calloc size and rejects a non-positive count before any allocation.
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const credentials& given = *static_cast<const credentials*>(data);
    // calloc zeroes every resp, so messages that need no answer get a null reply, and cleanup can
    // test each pointer.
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
            // Error and info messages keep a zeroed reply and do not end the conversation.
            continue;
        default:
            // A style not listed above leaves answer null, and the whole conversation then fails.
            break;
        }
        // Each answer is a separate malloc'd copy, because PAM frees the responses it is given
        // with free.
        if (answer == nullptr || (replies[i].resp = ::strdup(answer->c_str())) == nullptr) {
            // Only replies before i can hold a string. The one at i failed or had no answer.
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

// Every result not listed falls to ERROR_LOGON_FAILURE, for example PAM_AUTH_ERR or
// PAM_USER_UNKNOWN. That error and ERROR_ACCOUNT_LOCKED_OUT are the only ones logon_from counts
// against the throttle.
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
        pam_config& shared = config();
        // The folder is copied under the lock, so a concurrent set_pam_config_folder cannot change
        // it mid-transaction.
        std::lock_guard<std::mutex> lock(shared.mutex);
        folder = shared.folder;
    }
    credentials given{&user, &password};
    const ::pam_conv conversation{converse, &given};
    ::pam_handle_t* handle = nullptr;
    int result = ::pam_start_confdir(PAM_SERVICE_NAME, user.c_str(), &conversation,
                                     folder.empty() ? nullptr : folder.c_str(), &handle);
    // A transaction that cannot start says nothing about the password, so it is not counted.
    if (result != PAM_SUCCESS)
        return ERROR_GEN_FAILURE;
    ::pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&no_fail_delay));
    // PAM_SILENT suppresses module messages, and PAM_DISALLOW_NULL_AUTHTOK makes an empty password
    // fail.
    result = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, result);
    return error_from_pam(result);
}

} // namespace

// This takes effect for authentications that start after it returns.
void set_pam_config_folder(const std::string& folder) {
    pam_config& shared = config();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.folder = folder;
}

std::chrono::steady_clock::time_point logon_refusal_time(std::chrono::steady_clock::time_point started,
                                                         std::chrono::steady_clock::time_point now) {
    // When now is not after started, elapsed counts as one step, so the result is one step past
    // started.
    const std::chrono::steady_clock::duration step = logon_refusal_step;
    const std::chrono::steady_clock::duration elapsed = now > started ? now - started : step;
    const auto steps = std::max<std::chrono::steady_clock::rep>(
        1, (elapsed + step - std::chrono::steady_clock::duration(1)) / step);
    return started + steps * step;
}

std::uint64_t logon_refusal_wait_ms(std::chrono::steady_clock::time_point started) {
    const auto now = std::chrono::steady_clock::now();
    // Milliseconds are rounded up, so a wait is never reported shorter than the real one. A
    // refusal time already reached gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(logon_refusal_time(started, now) - now);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, wait.count()));
}

// now_ is the clock for every throttle decision, so a caller can supply its own time source.
logon_throttle::logon_throttle(std::function<clock::time_point()> now) : now_(std::move(now)) {}

bool logon_throttle::forgotten(clock::time_point last_failure, clock::time_point now) const {
    return now - last_failure >= forget_after;
}

// A stale count restarts from zero. Within the first `free` failures there is no lockout. The
// first failure beyond them locks for first_lockout, and each later one doubles it, capped at
// max_lockout. For example, with free = 3, the 4th failure gives first_lockout and the 6th gives
// four times it. The loop stops once the cap is reached, so doubling never runs unbounded.
void logon_throttle::count_failure(record& entry, unsigned free, clock::time_point now) const {
    if (entry.failures > 0 && forgotten(entry.last_failure, now))
        entry.failures = 0;
    entry.failures += 1;
    entry.last_failure = now;
    if (entry.failures <= free)
        return;
    clock::duration lockout = first_lockout;
    for (unsigned extra = entry.failures - free - 1; extra > 0 && lockout < max_lockout; --extra)
        lockout *= 2;
    entry.locked_until = now + std::min(lockout, max_lockout);
}

// There are three checks in order: the client's own record when it has a key, the name-wide lock
// (skipped for own_machine), then this name-and-client pair. A name with no record is refused only
// by the client check.
bool logon_throttle::allowed(const std::string& user, const logon_client& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point now = now_();
    const auto locked = [now](const record& entry) { return now < entry.locked_until; };
    if (const auto found = clients_.find(client.key);
        !client.key.empty() && found != clients_.end() && locked(found->second))
        return false;
    const auto name = names_.find(user);
    if (name == names_.end())
        return true;
    if (locked(name->second.all_clients) && !client.own_machine)
        return false;
    const auto pair = name->second.by_client.find(client.key);
    return pair == name->second.by_client.end() || !locked(pair->second);
}

// A name that is no account here takes a place in a bounded table: only records that no longer count
// make room for it.
logon_throttle::name_record* logon_throttle::track_name(const std::string& user, bool account,
                                                        clock::time_point now) {
    const auto found = names_.find(user);
    if (found != names_.end()) {
        // A name first tracked as unknown and later seen as an account leaves the unknown count,
        // which bounds only non-accounts.
        if (account && !found->second.account) {
            found->second.account = true;
            --unknown_names_;
        }
        return &found->second;
    }
    // Eviction touches only non-account names whose last failure is stale, so account names are
    // never dropped to make room.
    if (!account && unknown_names_ >= max_tracked_names) {
        for (auto entry = names_.begin(); entry != names_.end();) {
            if (!entry->second.account && forgotten(entry->second.last_failure, now)) {
                entry = names_.erase(entry);
                --unknown_names_;
            } else {
                ++entry;
            }
        }
        // If the table is still full, nothing is tracked. failed() then counts only the client.
        if (unknown_names_ >= max_tracked_names)
            return nullptr;
    }
    name_record& added = names_[user];
    added.account = account;
    if (!account)
        ++unknown_names_;
    return &added;
}

// Same bounded pattern as names: when the table is full, only stale records are dropped, and a new
// client is refused if none are stale.
logon_throttle::record* logon_throttle::track_client(const std::string& client, clock::time_point now) {
    if (const auto found = clients_.find(client); found != clients_.end())
        return &found->second;
    if (clients_.size() >= max_tracked_clients) {
        for (auto entry = clients_.begin(); entry != clients_.end();)
            entry = forgotten(entry->second.last_failure, now) ? clients_.erase(entry) : std::next(entry);
        if (clients_.size() >= max_tracked_clients)
            return nullptr;
    }
    return &clients_[client];
}

logon_throttle::record* logon_throttle::track_pair(name_record& name, const std::string& client,
                                                   clock::time_point now) {
    if (const auto found = name.by_client.find(client); found != name.by_client.end())
        return &found->second;
    // Each name tracks at most max_clients_per_name pairs. Stale pairs are dropped to make room,
    // and otherwise the pair goes untracked.
    if (name.by_client.size() >= max_clients_per_name) {
        for (auto entry = name.by_client.begin(); entry != name.by_client.end();)
            entry =
                forgotten(entry->second.last_failure, now) ? name.by_client.erase(entry) : std::next(entry);
        if (name.by_client.size() >= max_clients_per_name)
            return nullptr;
    }
    return &name.by_client[client];
}

void logon_throttle::failed(const std::string& user, const std::string& client, bool account) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point now = now_();
    // The client is counted before the name, so a full name table still throttles the client. An
    // empty key is never counted as a client.
    if (!client.empty())
        if (record* from = track_client(client, now))
            count_failure(*from, free_client_failures, now);
    name_record* name = track_name(user, account, now);
    if (name == nullptr)
        return;
    // This time is what track_name's eviction reads for unknown names.
    name->last_failure = now;
    record* pair = track_pair(*name, client, now);
    if (pair != nullptr)
        count_failure(*pair, free_failures, now);
    // A client's failures count for the name until it is refused the name itself.
    if (pair == nullptr || pair->failures <= free_failures + 1)
        count_failure(name->all_clients, free_name_failures, now);
}

// A success removes only this client's pair and takes its recent failures back out of the counts
// they fed. Failures from other clients stay.
void logon_throttle::succeeded(const std::string& user, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point now = now_();
    const auto name = names_.find(user);
    if (name == names_.end())
        return;
    const auto pair = name->second.by_client.find(client);
    if (pair == name->second.by_client.end())
        return;
    // Stale pair failures were already reset by count_failure, so they are treated as zero.
    const unsigned failed = forgotten(pair->second.last_failure, now) ? 0 : pair->second.failures;
    name->second.by_client.erase(pair);
    // Those failures come off the counts they went into; whatever else is there stays.
    const auto take_back = [this, now](record& entry, unsigned count, unsigned free) {
        // A stale entry would restart at zero on its next failure anyway, so it is left alone.
        if (forgotten(entry.last_failure, now))
            return;
        // The min keeps the unsigned count from wrapping below zero. A count back within its free
        // allowance also lifts the lockout.
        entry.failures -= std::min(count, entry.failures);
        if (entry.failures <= free)
            entry.locked_until = clock::time_point{};
    };
    if (failed > 0) {
        if (const auto from = clients_.find(client); !client.empty() && from != clients_.end()) {
            take_back(from->second, failed, free_client_failures);
            // A client record emptied by this success is dropped to free its place in the bounded
            // table.
            if (from->second.failures == 0)
                clients_.erase(from);
        }
        // The name counted them only up to the one that refused this client the name.
        take_back(name->second.all_clients, std::min(failed, free_failures + 1), free_name_failures);
    }
    // The name record goes once it has no pairs and no recent name-wide failures. An unknown name
    // also frees its place in the bound.
    if (name->second.by_client.empty() &&
        (name->second.all_clients.failures == 0 || forgotten(name->second.all_clients.last_failure, now))) {
        if (!name->second.account)
            --unknown_names_;
        names_.erase(name);
    }
}

std::size_t logon_throttle::tracked_names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.size();
}

std::size_t logon_throttle::tracked_clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

// This drops every record. Lockouts in force end, and the unknown-name count restarts at zero.
void logon_throttle::forget_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.clear();
    clients_.clear();
    unknown_names_ = 0;
}

// Never destroyed, like config(), so logons still running at exit can reach it.
logon_throttle& process_logon_throttle() {
    static logon_throttle* const throttle = new logon_throttle;
    return *throttle;
}

namespace {

// A token found for the name means a local account. The token itself is discarded.
bool is_account(const std::string& user) {
    token ignored;
    return token_for_user(user, ignored) == ERROR_SUCCESS;
}

} // namespace

logon_outcome logon_from(const logon_client& client, const std::string& user, const std::string& password,
                         logon_kind kind, logon_throttle& throttle) {
    logon_outcome outcome;
    outcome.name = user;
    // Empty, overlong and NUL-containing input is refused before the throttle and PAM, and is not
    // counted. A NUL would cut the C string PAM receives.
    if (user.empty() || user.size() > max_user_name_size || password.size() > max_password_size ||
        user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
        outcome.error = ERROR_LOGON_FAILURE;
        return outcome;
    }
    // Refused without asking PAM, so no password is checked while the lock lasts.
    if (!throttle.allowed(user, client)) {
        outcome.error = ERROR_ACCOUNT_LOCKED_OUT;
        outcome.known_account = is_account(user);
        return outcome;
    }
    outcome.error = authenticate(user, password);
    // Only a wrong password or PAM's own lockout counts against the name and client.
    if (outcome.error == ERROR_LOGON_FAILURE || outcome.error == ERROR_ACCOUNT_LOCKED_OUT) {
        outcome.known_account = is_account(user);
        throttle.failed(user, client.key, outcome.known_account);
        return outcome;
    }
    // Expiry, forced change, memory and set-up errors are returned without counting, and without
    // clearing earlier failures.
    if (outcome.error != ERROR_SUCCESS) {
        outcome.known_account = is_account(user);
        return outcome;
    }
    // Only a fully accepted logon clears this client's failures for the name.
    throttle.succeeded(user, client.key);
    // A network logon keeps no token and only reports whether the name is a local account.
    if (kind == logon_kind::network) {
        outcome.known_account = is_account(user);
        return outcome;
    }
    // PAM may know accounts that have no local record (a test database); they cannot run a process here.
    outcome.known_account = token_for_user(user, outcome.account) == ERROR_SUCCESS;
    if (!outcome.known_account) {
        // The partly filled token is reset, so a failed logon hands back no account.
        outcome.account = token();
        outcome.error = ERROR_LOGON_FAILURE;
    }
    return outcome;
}

logon_outcome logon_from(const logon_client& client, const std::string& user,
                         const std::vector<std::string>& domains, const std::string& password,
                         logon_kind kind, logon_throttle& throttle) {
    std::string name = user;
    // One name is tried, the one this machine knows: every other try would be a failed bind at a
    // directory, and its lockout would come as many times sooner.
    if (user.find('@') == std::string::npos && user.find('\\') == std::string::npos &&
        user.size() <= max_user_name_size && user.find('\0') == std::string::npos)
        for (const std::string& domain : domains) {
            // The first domain whose qualified name is a local account wins. Otherwise the bare
            // name is used. Names already carrying '@' or '\' are used as given.
            const std::string qualified = user + "@" + domain;
            if (!domain.empty() && domain.find('\0') == std::string::npos &&
                qualified.size() <= max_user_name_size && is_account(qualified)) {
                name = qualified;
                break;
            }
        }
    return logon_from(client, name, password, kind, throttle);
}

error_code logon_user(const std::string& user, const std::string& password, logon_throttle& throttle,
                      token& result) {
    // No client: this machine's own, never locked out by clients' failures.
    logon_outcome outcome =
        logon_from(logon_client(std::string(), true), user, password, logon_kind::interactive, throttle);
    // result is replaced only on success and is left untouched on every error.
    if (outcome.error == ERROR_SUCCESS)
        result = std::move(outcome.account);
    return outcome.error;
}

error_code logon_user(const std::string& user, const std::string& password, token& result) {
    return logon_user(user, password, process_logon_throttle(), result);
}

error_code network_logon(const std::string& user, const std::string& password) {
    return network_logon(user, password, process_logon_throttle());
}

error_code network_logon(const std::string& user, const std::string& password, logon_throttle& throttle) {
    // This uses the same own-machine client as logon_user, so the name-wide lock never refuses it,
    // and only the error is kept.
    return logon_from(logon_client(std::string(), true), user, password, logon_kind::network, throttle).error;
}

} // namespace winapi
