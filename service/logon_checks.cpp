// The bounded pool that runs password checks on worker threads and posts their outcomes to the run
// loop, the job users' checks through the directory-service domains and the logons they granted, the
// client key of a peer, and the texts of refusals.
#include "logon_checks.h"

#include "configuration.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/sysinfo.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace tavrel::logon_checks {

namespace {

// How much lower than the rest of the process the workers run (nice(2) steps).
constexpr int worker_niceness = 10;

// A check that waits for a worker.
struct pending_check {
    std::string client;
    std::string neighbourhood;
    check_function check;
    completion done;
    // The run loop lives as long as the process: the worker may post to it whenever it finishes.
    rivlet::runloop* loop = nullptr;
};
using check_queue = std::list<pending_check>;

// What the checks of one link's neighbours hold: running or waiting, and waiting only.
struct neighbourhood_checks {
    rivlet::peers::holdings pending{max_pending_per_neighbourhood};
    rivlet::peers::holdings waiting{max_pending_per_neighbourhood};
};

// Never destroyed: the workers wait on it for the life of the process.
struct pool {
    std::mutex mutex;
    std::condition_variable wake;
    // In the order they came; a worker takes the first.
    check_queue waiting;
    // Each client's waiting checks, oldest first.
    std::unordered_map<std::string, std::deque<check_queue::iterator>> waiting_of;
    unsigned workers = 0;
    // By client: the checks running or waiting, and those waiting.
    rivlet::peers::holdings pending{max_pending};
    rivlet::peers::holdings waiting_in_all{max_pending};
    std::unordered_map<std::string, neighbourhood_checks> neighbourhoods;
};

pool& shared_pool() {
    static pool* const shared = new pool;
    return *shared;
}

// Takes the first waiting check for a worker; the pool's lock is held.
pending_check take_first(pool& shared) {
    pending_check next = std::move(shared.waiting.front());
    const auto of_client = shared.waiting_of.find(next.client);
    of_client->second.pop_front();
    if (of_client->second.empty())
        shared.waiting_of.erase(of_client);
    shared.waiting.pop_front();
    shared.waiting_in_all.give_back(next.client);
    if (!next.neighbourhood.empty())
        shared.neighbourhoods.at(next.neighbourhood).waiting.give_back(next.client);
    return next;
}

void finished(const std::string& client, const std::string& neighbourhood) {
    pool& shared = shared_pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.pending.give_back(client);
    if (neighbourhood.empty())
        return;
    const auto around = shared.neighbourhoods.find(neighbourhood);
    if (around == shared.neighbourhoods.end())
        return;
    around->second.pending.give_back(client);
    if (around->second.pending.in_all() == 0)
        shared.neighbourhoods.erase(around);
}

void work() {
    // A check may burn a CPU for a while (a slow hash): the run loop comes first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), worker_niceness);
    pool& shared = shared_pool();
    for (;;) {
        pending_check next;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.wake.wait(lock, [&shared] { return !shared.waiting.empty(); });
            next = take_first(shared);
        }
        winapi::logon_outcome outcome = next.check();
        finished(next.client, next.neighbourhood);
        next.loop->dispatch([done = std::move(next.done), outcome = std::move(outcome)] { done(outcome); });
    }
}

// The client that gives way by its newest waiting check: of those with checks waiting, the one that
// holds most of them, while it holds more checks than the asker will. Empty when none may; the
// pool's lock is held.
std::string giving_way(const rivlet::peers::holdings& pending, const rivlet::peers::holdings& waiting,
                       const std::string& asker) {
    const std::string& holder = waiting.holding_most();
    if (holder.empty() || holder == asker || pending.of(holder) <= pending.of(asker) + 1)
        return std::string();
    return holder;
}

// Takes the newest waiting check of client out of the queue; the pool's lock is held.
pending_check give_way(pool& shared, const std::string& client) {
    const auto of_client = shared.waiting_of.find(client);
    const check_queue::iterator newest = of_client->second.back();
    of_client->second.pop_back();
    if (of_client->second.empty())
        shared.waiting_of.erase(of_client);
    pending_check given = std::move(*newest);
    shared.waiting.erase(newest);
    shared.pending.give_back(given.client);
    shared.waiting_in_all.give_back(given.client);
    if (!given.neighbourhood.empty()) {
        const auto around = shared.neighbourhoods.find(given.neighbourhood);
        around->second.pending.give_back(given.client);
        around->second.waiting.give_back(given.client);
        if (around->second.pending.in_all() == 0)
            shared.neighbourhoods.erase(around);
    }
    return given;
}

// A slot for one more check of client, and a worker to run it; false when there is neither. Where its
// neighbourhood or all checks hold their bound, the client holding most gives way by a check that
// still waits (given_way gets it), while client stays within its share. The pool's lock is held.
bool take_slot(pool& shared, const std::string& client, const std::string& neighbourhood,
               std::vector<pending_check>& given_way) {
    using way = rivlet::peers::holdings::way;
    if (shared.pending.of(client) >= max_pending_per_client)
        return false;
    std::string among_victim;
    const auto around =
        neighbourhood.empty() ? shared.neighbourhoods.end() : shared.neighbourhoods.find(neighbourhood);
    if (around != shared.neighbourhoods.end()) {
        const way among = around->second.pending.who_gives_way(client);
        if (among == way::asker)
            return false;
        if (among == way::other) {
            among_victim = giving_way(around->second.pending, around->second.waiting, client);
            if (among_victim.empty())
                return false;
        }
    }
    const way everyone = shared.pending.who_gives_way(client);
    if (everyone == way::asker || (everyone == way::other && among_victim.empty() &&
                                   giving_way(shared.pending, shared.waiting_in_all, client).empty()))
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
    if (!among_victim.empty())
        given_way.push_back(give_way(shared, among_victim));
    if (shared.pending.who_gives_way(client) == way::other) {
        const std::string victim = giving_way(shared.pending, shared.waiting_in_all, client);
        if (!victim.empty())
            given_way.push_back(give_way(shared, victim));
    }
    shared.pending.take(client);
    if (!neighbourhood.empty())
        shared.neighbourhoods[neighbourhood].pending.take(client);
    return true;
}

void tell_busy(rivlet::runloop& loop, completion done) {
    loop.dispatch([done = std::move(done)] {
        winapi::logon_outcome busy;
        busy.error = winapi::ERROR_BUSY;
        done(busy);
    });
}

} // namespace

void run(const std::string& client, check_function check, completion done) {
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    std::string neighbourhood = rivlet::peers::neighbourhood_of(client);
    pool& shared = shared_pool();
    std::vector<pending_check> given_way;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        taken = take_slot(shared, client, neighbourhood, given_way);
        if (taken) {
            shared.waiting_in_all.take(client);
            if (!neighbourhood.empty())
                shared.neighbourhoods[neighbourhood].waiting.take(client);
            const check_queue::iterator queued = shared.waiting.insert(
                shared.waiting.end(), pending_check{client, std::move(neighbourhood), std::move(check),
                                                    std::move(done), loop.get()});
            shared.waiting_of[client].push_back(queued);
        }
    }
    if (taken)
        shared.wake.notify_one();
    else
        tell_busy(*loop, std::move(done));
    for (pending_check& given : given_way)
        tell_busy(*loop, std::move(given.done));
}

std::vector<std::string> directory_domains() {
    std::vector<std::string> names;
    if (const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>())
        for (const rivlet::smart_ref<rivlet::ldap::domain>& domain : settings->domains())
            if (domain && !domain->name.empty())
                names.push_back(domain->name);
    return names;
}

void check_job_user(const winapi::logon_client& client, const std::string& user, const std::string& password,
                    completion done) {
    run(
        client.key,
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

winapi::logon_client logon_client_of(const rivlet::smart_ref<rivlet::endpoint>& peer) {
    sockaddr_storage address{};
    const bool own = peer && peer->to_sockaddr(address) != 0 &&
                     rivlet::peers::is_own_machine(reinterpret_cast<const sockaddr*>(&address));
    return winapi::logon_client(client_key(peer), own);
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
