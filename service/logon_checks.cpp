// The bounded pool that runs password checks on worker threads and posts their outcomes to the run
// loop, the job users' checks through the directory-service domains and the logons they granted, the
// client key of a peer, and the texts of refusals.
#include "logon_checks.h"

#include "configuration.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/sysinfo.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavrel::logon_checks {

namespace {

// How much lower than the rest of the process the workers run (nice(2) steps).
constexpr int worker_niceness = 10;

// Never destroyed: the workers wait on it for the life of the process.
struct pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> waiting;
    unsigned workers = 0;
    std::size_t pending = 0;
    std::map<std::string, std::size_t> pending_by_client;
    std::map<std::string, std::size_t> pending_by_neighbourhood;
};

pool& shared_pool() {
    static pool* const shared = new pool;
    return *shared;
}

void work() {
    // A check may burn a CPU for a while (a slow hash): the run loop comes first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), worker_niceness);
    pool& shared = shared_pool();
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.wake.wait(lock, [&shared] { return !shared.waiting.empty(); });
            next = std::move(shared.waiting.front());
            shared.waiting.pop_front();
        }
        next();
    }
}

std::size_t pending_of(const std::map<std::string, std::size_t>& table, const std::string& key) {
    const auto found = table.find(key);
    return found == table.end() ? 0 : found->second;
}

void take_back(std::map<std::string, std::size_t>& table, const std::string& key) {
    const auto found = table.find(key);
    if (found != table.end() && --found->second == 0)
        table.erase(found);
}

void finished(const std::string& client, const std::string& neighbourhood) {
    pool& shared = shared_pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.pending;
    take_back(shared.pending_by_client, client);
    if (!neighbourhood.empty())
        take_back(shared.pending_by_neighbourhood, neighbourhood);
}

// A slot for one more check of client, and a worker to run it; false when there is neither.
bool take_slot(const std::string& client, const std::string& neighbourhood) {
    pool& shared = shared_pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.pending >= max_pending ||
        pending_of(shared.pending_by_client, client) >= max_pending_per_client)
        return false;
    if (!neighbourhood.empty() &&
        pending_of(shared.pending_by_neighbourhood, neighbourhood) >= max_pending_per_neighbourhood)
        return false;
    if (shared.workers < worker_threads) {
        try {
            std::thread(work).detach();
            ++shared.workers;
        } catch (const std::system_error& failure) {
            RV_LOG(rivlet::log::error, "unable to start a logon worker: %s", failure.what());
            if (shared.workers == 0)
                return false;
        }
    }
    ++shared.pending;
    ++shared.pending_by_client[client];
    if (!neighbourhood.empty())
        ++shared.pending_by_neighbourhood[neighbourhood];
    return true;
}

} // namespace

void run(const std::string& client, check_function check, completion done) {
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    std::string neighbourhood = rivlet::ip::neighbourhood(client);
    if (!take_slot(client, neighbourhood)) {
        loop->dispatch([done = std::move(done)] {
            winapi::logon_outcome busy;
            busy.error = winapi::ERROR_BUSY;
            done(busy);
        });
        return;
    }
    // The run loop lives as long as the process: the worker may post to it whenever it finishes.
    rivlet::runloop* const target = loop.get();
    pool& shared = shared_pool();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.waiting.push_back([target, client, neighbourhood = std::move(neighbourhood),
                                  check = std::move(check), done = std::move(done)]() mutable {
            winapi::logon_outcome outcome = check();
            finished(client, neighbourhood);
            target->dispatch([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
        });
    }
    shared.wake.notify_one();
}

std::vector<std::string> directory_domains() {
    std::vector<std::string> names;
    if (const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>())
        for (const rivlet::smart_ref<rivlet::ldap::domain>& domain : settings->domains())
            if (domain && !domain->name.empty())
                names.push_back(domain->name);
    return names;
}

void check_job_user(const std::string& client, const std::string& user, const std::string& password,
                    completion done) {
    run(
        client,
        [client, user, password, domains = directory_domains()] {
            return winapi::logon_from(client, user, domains, password, winapi::logon_kind::interactive);
        },
        std::move(done));
}

namespace {

struct granted_logon {
    winapi::logon_outcome outcome;
    std::size_t uses = 0;
    std::chrono::steady_clock::time_point expires;
};

std::map<std::string, granted_logon>& grants() {
    static std::map<std::string, granted_logon> table;
    return table;
}

// The key of a name and password: a digest salted afresh in every run, so that the table holds nothing
// a password could be read back from. Empty when no digest can be made.
std::string grant_key(const std::string& user, const std::string& password) {
    static const std::string salt = [] {
        std::string bytes(32, '\0');
        return winapi::random_bytes(bytes.data(), bytes.size()) ? bytes : std::string();
    }();
    if (salt.empty())
        return std::string();
    const std::string whole = salt + user + '\0' + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(whole.data(), whole.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), size);
}

void drop_expired(std::chrono::steady_clock::time_point now) {
    auto& table = grants();
    for (auto entry = table.begin(); entry != table.end();)
        entry = entry->second.expires <= now ? table.erase(entry) : std::next(entry);
}

} // namespace

void grant(const std::string& user, const std::string& password, const winapi::logon_outcome& passed) {
    const std::string key = grant_key(user, password);
    if (key.empty() || passed.error != winapi::ERROR_SUCCESS)
        return;
    const auto now = std::chrono::steady_clock::now();
    auto& table = grants();
    if (table.count(key) == 0 && table.size() >= max_grants) {
        drop_expired(now);
        if (table.size() >= max_grants)
            table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            }));
    }
    granted_logon& entry = table[key];
    entry.outcome = passed;
    entry.uses = std::min(entry.uses + 1, max_pending);
    entry.expires = now + grant_lifetime;
}

bool take_grant(const std::string& user, const std::string& password, winapi::logon_outcome& granted) {
    drop_expired(std::chrono::steady_clock::now());
    auto& table = grants();
    const auto found = table.find(grant_key(user, password));
    if (found == table.end() || found->first.empty())
        return false;
    granted = found->second.outcome;
    if (--found->second.uses == 0)
        table.erase(found);
    return true;
}

std::string client_key(const rivlet::smart_ref<rivlet::endpoint>& peer) {
    return rivlet::ip::peer_key(peer);
}

const char* refusal_reason(const winapi::logon_outcome& outcome) {
    switch (outcome.error) {
    case winapi::ERROR_LOGON_FAILURE:
        return outcome.known_account ? "wrong password" : "unknown user";
    case winapi::ERROR_ACCESS_DENIED:
        return "not an administrator";
    case winapi::ERROR_ACCOUNT_LOCKED_OUT:
        return "locked after repeated failures";
    case winapi::ERROR_ACCOUNT_RESTRICTION:
        return "the account may not use this service";
    case winapi::ERROR_ACCOUNT_EXPIRED:
        return "the account has expired";
    case winapi::ERROR_PASSWORD_MUST_CHANGE:
        return "the password must be changed";
    case winapi::ERROR_BUSY:
        return "too many logons under way";
    default:
        return "the logon check failed";
    }
}

} // namespace tavrel::logon_checks
