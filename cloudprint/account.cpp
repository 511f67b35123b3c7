// A Cloud Print account's life: its token state kept in the namespace row, the keys that serialise
// its operations, the sync that maps, deletes and registers cloud printers, push notices, and its
// answers to printer and namespace changes.
#include "account.h"

#include "cloud_reply.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include <algorithm>

namespace cloudprint {

namespace {

using rivlet::smart_ref;
namespace json = rivlet::json;

// The token's expiry counts ticks, ten million to a second, while the row keeps whole seconds. An
// expiry of 36,000,000,000 ticks is stored as "3600".
constexpr std::int64_t ticks_per_second = 10000000;
const char* const refresh_token_parameter = "refresh_token";
const char* const access_token_attribute = "access-token";
const char* const expire_time_attribute = "expire-time";
const char* const name_attribute = "name";

// The web calls of the account, resuming the row's cached token only when both attributes are there.
std::unique_ptr<gcp> make_web_calls(const std::string& refresh_token, const tavrel::nomspace& row) {
    // If either attribute is missing, or expire-time does not read as an unsigned number, the web
    // calls hold only the refresh token.
    const auto access = row.attributes.find(access_token_attribute);
    const bool has_expiry = row.attributes.count(expire_time_attribute) != 0;
    const rivlet::expected<unsigned long long> seconds = row.get<unsigned long long>(expire_time_attribute);
    if (access == row.attributes.end() || !has_expiry || !seconds)
        return std::make_unique<gcp>(refresh_token);
    // Stored seconds are scaled back to ticks: "3600" becomes 36,000,000,000.
    return std::make_unique<gcp>(refresh_token, access->second,
                                 static_cast<std::int64_t>(seconds.value()) * ticks_per_second);
}

// Sync, service updates and namespace updates all use this one test, so they agree on which
// printers belong in the cloud.
bool is_shared(const tavrel::nomspace& row, const tavrel::printer& printer) {
    return row.is_selected(printer) && printer.visible;
}

} // namespace

std::uint64_t account::sync_retry_ms = account::default_sync_retry_ms;

// The base publisher gets oid 0 when no row is given. The steps below run in a fixed order: the
// URI and proxy id are read, the refresh token is unescaped, the web calls are built, the refresh
// callback is installed, and only then can sync start a call.
account::account(const smart_ref<tavrel::nomspace>& row) : publishing::nomspace(row ? row->oid : 0) {
    const rivlet::uri namespace_uri = row && row->uri ? *row->uri : rivlet::uri();
    // Worked out once here, so no later log line can carry the query and its refresh token.
    m_shown_uri = gcp::loggable(namespace_uri);
    RV_LOG(rivlet::log::debug, "uri = %s", m_shown_uri.c_str());
    if (row)
        m_proxy_id = row->proxy_id;
    const auto parameters = namespace_uri.query_parameters();
    const auto refresh = parameters.find(refresh_token_parameter);
    // The query keeps its escapes; the token endpoint gets the token itself.
    if (refresh != parameters.end())
        m_refresh_token = rivlet::uri::unescape(refresh->second);
    // With no row there is no cached token to resume, so only the refresh token is passed.
    m_gcp = row ? make_web_calls(m_refresh_token, *row) : std::make_unique<gcp>(m_refresh_token);
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->set_token_refreshed([this, alive](rivlet::status result, const rivlet::oauth::token& token) {
        if (!alive.expired())
            token_was_refreshed(result, token);
    });
    // Backup and restore runs build the account but never contact the cloud on their own.
    if (!backup_mode && !restore_mode)
        sync();
}

account::~account() {
    RV_LOG(rivlet::log::debug, "%s", "");
    // Whatever runs from here on (a call's closure let go with the web calls) finds the account gone.
    m_alive.reset();
    // The retry timer's closure holds this without checking alive, so the timer has to be
    // cancelled before the account goes.
    cancel_retry();
    m_gcp.reset();
}

std::shared_ptr<rivlet::async_status> account::lock(const std::string& key, completion done) {
    const std::shared_ptr<rivlet::door> door = m_door;
    std::shared_ptr<rivlet::async_status> held = door->lock(key, std::move(done));
    if (!held)
        return nullptr;
    // The door frees its key through a pointer to itself: it lives as long as the operation.
    return std::make_shared<rivlet::async_status>([door, held](rivlet::status result) mutable {
        held->set_status(result);
        held.reset();
    });
}

smart_ref<tavrel::nomspace> account::fresh_row() const {
    // The row is looked up by oid on every call rather than kept from the constructor, so callers
    // see the current attributes and notice deletion.
    smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(oid());
    if (!row)
        RV_LOG(rivlet::log::debug, "namespace %lld is gone", static_cast<long long>(oid()));
    return row;
}

std::string account::loggable_uri() const {
    return m_shown_uri;
}

void account::token_was_refreshed(rivlet::status result, const rivlet::oauth::token& token) {
    // A failed refresh leaves the cached token in the row as it was.
    if (result != rivlet::error::none)
        return;
    // Only the two attributes change: the row may have moved on since the account was made.
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row)
        return;
    bool changed = false;
    const auto access = row->attributes.find(access_token_attribute);
    if (access == row->attributes.end() || access->second != token.access_token) {
        (*row)[access_token_attribute] = token.access_token;
        changed = true;
    }
    // Integer division truncates: 36,000,000,005 ticks gives 3600.
    const std::int64_t seconds = token.expiry / ticks_per_second;
    const rivlet::expected<unsigned long long> stored = row->get<unsigned long long>(expire_time_attribute);
    if (row->attributes.count(expire_time_attribute) == 0 || !stored ||
        static_cast<std::int64_t>(stored.value()) != seconds) {
        (*row)[expire_time_attribute] = std::to_string(seconds);
        changed = true;
    }
    // The two attributes are written with one save, and nothing is saved when both already
    // matched.
    if (changed)
        row->save(true);
}

void account::sync() {
    RV_LOG(rivlet::log::debug, "synchronizing google account");
    const std::weak_ptr<char> alive = m_alive;
    // The alive check keeps sync_ended, and so any retry or subscription, from running for a gone
    // account.
    do_sync([this, alive](rivlet::status result) {
        if (!alive.expired())
            sync_ended(result);
    });
}

void account::do_sync(completion done) {
    // While another sync holds the key "sync", this one is dropped and its completion never runs,
    // so no retry is scheduled from it.
    const std::shared_ptr<rivlet::async_status> operation = lock("sync", std::move(done));
    if (!operation)
        return;
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->list(
        m_proxy_id, [this, alive, operation](rivlet::status result, const smart_ref<json::value>& reply) {
            if (alive.expired())
                return;
            if (result != rivlet::error::none || !reply) {
                RV_LOG(rivlet::log::error, "unable to list registered printers in nomspace %s",
                       m_proxy_id.c_str());
                // A null reply with no error still counts as a failure, reported as network_error.
                operation->set_status(result != rivlet::error::none ? result : rivlet::error::network_error);
                return;
            }
            process_list(*reply, operation);
        });
}

void account::process_list(json::value& reply, const std::shared_ptr<rivlet::async_status>& operation) {
    if (rivlet::get_log_level() >= rivlet::log::debug)
        RV_LOG(rivlet::log::debug, "received printer list for nomspace %s: %s", loggable_uri().c_str(),
               reply.to_string().c_str());
    // The user named in the reply becomes the owner filter below and the subscription key in
    // sync_ended.
    m_user = reply::user_of(&reply);
    smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row) {
        operation->set_status(rivlet::error::not_found);
        return;
    }
    // The name is filled in only when absent. The row is then read again, so a row deleted
    // meanwhile ends the sync with not_found.
    if (row->attributes.count(name_attribute) == 0) {
        (*row)[name_attribute] = m_user;
        row->save(true);
        row = fresh_row();
        if (!row) {
            operation->set_status(rivlet::error::not_found);
            return;
        }
    }

    // These are the printers shared now. Each one is removed when a cloud printer maps it, and
    // whatever is left must be registered.
    std::vector<smart_ref<tavrel::printer>> candidates;
    tavrel::printer::cursor printers = tavrel::printer::all();
    for (smart_ref<tavrel::printer> printer = printers.get(); printer; printer = printers.next())
        if (is_shared(*row, *printer))
            candidates.push_back(printer);

    // Every check, delete and registration below holds a copy of operation, so the sync ends only
    // after all of them, with the last failure or 0.
    const auto report = [operation](rivlet::status result) { operation->set_status(result); };
    for (json::value* cloud_printer : reply::printers_of(&reply)) {
        const std::string cloud_id = reply::text(cloud_printer, "id");
        // Cloud printers owned by someone else, or with no id, are skipped and left untouched, and
        // so are those with no uuid tag below.
        if (reply::text(cloud_printer, "ownerId") != m_user || cloud_id.empty())
            continue;
        const std::vector<std::string> uuids = reply::tagged_uuids(cloud_printer);
        if (uuids.empty())
            continue;
        // The first tag that names a printer still unmapped maps it; a cloud printer none of whose
        // tags does is a duplicate or a leftover and goes.
        bool mapped = false;
        for (const std::string& uuid : uuids) {
            const auto found =
                std::find_if(candidates.begin(), candidates.end(),
                             [&uuid](const smart_ref<tavrel::printer>& p) { return p->uuid == uuid; });
            if (found == candidates.end())
                continue;
            const smart_ref<tavrel::printer> printer = *found;
            // The match is erased so that a second cloud printer tagged with the same uuid finds
            // nothing and is deleted. With two cloud printers tagged U, the first maps U and the
            // second goes.
            candidates.erase(found);
            RV_LOG(rivlet::log::debug, "adding printer %s to cache", printer->display_name.c_str());
            m_cloud_ids[printer->oid] = cloud_id;
            check_for_jobs(printer, cloud_id, report);
            mapped = true;
            break;
        }
        if (!mapped)
            deadvertise(nullptr, cloud_id, report);
    }
    // This is set before the registrations end and whether or not they succeed; the change
    // handlers below act only once it is true.
    m_synced = true;
    for (const smart_ref<tavrel::printer>& printer : candidates) {
        RV_LOG(rivlet::log::debug, "registering printers with gcp that aren't already there");
        advertise(printer, report);
    }
}

void account::sync_ended(rivlet::status result) {
    if (result != rivlet::error::none) {
        RV_LOG(rivlet::log::error, "initial sync failed...trying again in 30 seconds");
        // The delay is sync_retry_ms.
        schedule_retry();
        return;
    }
    RV_LOG(rivlet::log::debug, "initial sync succeeded");
    const std::weak_ptr<char> alive = m_alive;
    // Pushes arrive by user; each names a cloud printer that push_received looks up.
    m_gcp->subscribe(m_user, [this, alive](bool received, const std::string& cloud_id) {
        if (!alive.expired())
            push_received(received, cloud_id);
    });
}

void account::schedule_retry() {
    // Cancelling first keeps at most one timer pending.
    cancel_retry();
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    m_retry = loop->create_timer(sync_retry_ms);
    // The destructor cancels the timer, so it never fires for a gone account.
    loop->schedule(m_retry, [this](void*) {
        // m_retry is cleared before sync, so a failure in this sync can schedule a fresh timer.
        cancel_retry();
        sync();
    });
}

void account::cancel_retry() {
    if (m_retry == nullptr)
        return;
    rivlet::runloop::instance()->cancel(m_retry);
    m_retry = nullptr;
}

// A push whose printer cannot be read now (another program holds the database) waits for the database,
// however long: the cloud keeps the job until it is fetched. One wait a cloud printer stands for every
// push of it meanwhile.
void account::push_received(bool received, const std::string& cloud_id) {
    // A push for a cloud printer that is already waiting is covered by that wait.
    if (!received || m_pushes_waiting.count(cloud_id) != 0)
        return;
    const std::weak_ptr<char> alive = m_alive;
    rivlet::database::attempt_storage(
        [this, alive, cloud_id] {
            if (alive.expired())
                return true;
            // The watch tells a printer that is simply not mapped apart from one whose read the
            // database refused.
            const rivlet::database::refusal_watch watch;
            const smart_ref<tavrel::printer> printer = service_for_cloud_id(cloud_id);
            // Only a refused read with no printer waits, by returning false; an unmapped cloud id
            // ends here quietly.
            if (!printer && watch.refused()) {
                m_pushes_waiting.insert(cloud_id);
                return false;
            }
            m_pushes_waiting.erase(cloud_id);
            if (printer)
                check_for_jobs(printer, cloud_id, [](rivlet::status) {});
            return true;
        },
        [this, alive, cloud_id] {
            if (alive.expired())
                return;
            // The mark is cleared first, or the repeated push would find it at the top and be
            // dropped.
            m_pushes_waiting.erase(cloud_id);
            push_received(true, cloud_id);
        });
}

std::string account::cloud_id_for_service(const smart_ref<tavrel::printer>& printer) const {
    // A null printer maps to nothing.
    if (!printer)
        return std::string();
    const auto found = m_cloud_ids.find(printer->oid);
    return found == m_cloud_ids.end() ? std::string() : found->second;
}

smart_ref<tavrel::printer> account::service_for_cloud_id(const std::string& cloud_id) const {
    // A linear scan over the values that returns the first match. find may still give null when
    // the printer row is gone.
    for (const auto& entry : m_cloud_ids)
        if (entry.second == cloud_id)
            return tavrel::printer::find(entry.first);
    return nullptr;
}

void account::service_was_updated(std::int64_t service_oid) {
    // Before the first sync succeeds, changes are left to sync itself, which compares every
    // printer.
    if (!m_synced)
        return;
    const smart_ref<tavrel::printer> printer = tavrel::printer::find(service_oid);
    if (!printer)
        return;
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row)
        return;
    const bool shared = is_shared(*row, *printer);
    const std::string cloud_id = cloud_id_for_service(printer);
    const auto ignored = [](rivlet::status) {};
    // Shared and mapped means update; shared and unmapped means register; unshared and mapped
    // means delete, passing the printer so its access list is saved first; neither means nothing
    // is done.
    if (shared && !cloud_id.empty())
        update(printer, cloud_id, ignored);
    else if (shared)
        advertise(printer, ignored);
    else if (!cloud_id.empty())
        deadvertise(printer, cloud_id, ignored);
}

void account::service_was_deleted(std::int64_t service_oid) {
    const auto found = m_cloud_ids.find(service_oid);
    if (found == m_cloud_ids.end())
        return;
    const std::string cloud_id = found->second;
    // The mapping goes before the delete is sent, so pushes for this cloud id stop resolving at
    // once.
    m_cloud_ids.erase(found);
    deadvertise(nullptr, cloud_id, [](rivlet::status) {});
}

// A namespace change can alter the selection, so every printer is compared again. Printers that
// stay shared and mapped are not updated here.
void account::namespace_was_updated() {
    if (!m_synced)
        return;
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row)
        return;
    const auto ignored = [](rivlet::status) {};
    tavrel::printer::cursor printers = tavrel::printer::all();
    for (smart_ref<tavrel::printer> printer = printers.get(); printer; printer = printers.next()) {
        const bool shared = is_shared(*row, *printer);
        const auto mapped = m_cloud_ids.find(printer->oid);
        if (shared && mapped == m_cloud_ids.end())
            advertise(printer, ignored);
        else if (!shared && mapped != m_cloud_ids.end())
            deadvertise(printer, mapped->second, ignored);
    }
}

} // namespace cloudprint
