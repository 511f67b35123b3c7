// The Cloud Print manager's life as a component, its table observers that keep one account per
// "gcp" namespace, and the joint backup and clear of its accounts.
#include "cloudprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

namespace cloudprint {

namespace {
// Only namespace rows with this scheme get an account.
const char* const cloud_print_scheme = "gcp";
}

print_road& manager::road() {
    // Made on first use: the service sets it while the program's statics are still being built.
    static print_road process_road;
    return process_road;
}

manager::manager() = default;

manager::~manager() = default;

// One manager serves the whole process and is made on the first call.
rivlet::smart_ref<manager> manager::instance() {
    static const rivlet::smart_ref<manager> process_manager = rivlet::make_ref<manager>();
    return process_manager;
}

rivlet::status manager::will_initialize(const std::vector<std::string>&) {
    // The arguments are ignored, and the status is reset to none.
    status = rivlet::error::none;
    return status;
}

// Without a database manager, no observer is set up and the current status is returned. Both
// callbacks capture this.
rivlet::status manager::did_initialize() {
    const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return status;
    database->observe(
        &m_namespace_observer, tavrel::nomspace::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { namespaces_were_changed(kind, oids); });
    database->observe(
        &m_service_observer, tavrel::service::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { services_were_changed(kind, oids); });
    return status;
}

void manager::will_terminate() {
    m_namespace_observer.reset();
    m_service_observer.reset();
}

void manager::backup(std::function<void(rivlet::status)> completion) {
    // Each account's result goes to the shared joint status. With no accounts, no backup is
    // started.
    const auto joint = std::make_shared<rivlet::async_status>(std::move(completion));
    // A copy: an account's completion may run at once and change the map.
    const auto visited = accounts;
    for (const auto& entry : visited)
        entry.second->backup([joint](rivlet::status result) { joint->set_status(result); });
}

void manager::clear(std::function<void(rivlet::status)> completion) {
    const auto joint = std::make_shared<rivlet::async_status>(std::move(completion));
    const auto visited = accounts;
    for (const auto& entry : visited)
        entry.second->clear([joint](rivlet::status result) { joint->set_status(result); });
}

void manager::namespaces_were_changed(int kind, const std::list<unsigned long long>& oids) {
    RV_LOG(rivlet::log::debug, "%s", "");
    // m_busy is set while this method saves a row below. The notification that save can raise is
    // then ignored instead of handled again.
    if (m_busy)
        return;
    // On deletion, the account leaves the map first, then its cloud printers are cleared.
    if (kind == rivlet::database::manager::rows_deleted) {
        for (const unsigned long long id : oids) {
            const auto found = accounts.find(static_cast<std::int64_t>(id));
            if (found == accounts.end())
                continue;
            // The account lives on in its completion until its cloud printers are gone.
            const std::shared_ptr<account> ending = found->second;
            accounts.erase(found);
            ending->inner_clear(
                [ending](rivlet::status) { RV_LOG(rivlet::log::debug, "deadvertised all printers..."); });
        }
        return;
    }
    // For inserted or updated rows, a known account is told of the change. An unknown row gets a
    // new account only when its scheme is "gcp".
    for (const unsigned long long id : oids) {
        const auto oid = static_cast<std::int64_t>(id);
        const auto found = accounts.find(oid);
        if (found != accounts.end()) {
            // A copy: the account may leave the map while it works.
            const std::shared_ptr<account> updated = found->second;
            updated->namespace_was_updated();
            continue;
        }
        const rivlet::smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(oid);
        if (!row || row->scheme() != cloud_print_scheme)
            continue;
        // A missing proxy id is set once to the prefix followed by the machine id and saved. A row
        // that already has one keeps it.
        if (row->proxy_id.empty()) {
            m_busy = true;
            row->set_proxy_id(proxy_id_prefix + rivlet::platform::machine_id());
            RV_LOG(rivlet::log::info, "setting proxy_id to %s", row->proxy_id.c_str());
            row->save(false);
            m_busy = false;
        }
        RV_LOG(rivlet::log::debug, "creating nomspace manager for %s",
               row->uri ? gcp::loggable(*row->uri).c_str() : "");
        accounts[oid] = std::make_shared<account>(row);
    }
}

void manager::services_were_changed(int kind, const std::list<unsigned long long>& oids) {
    // Every account hears about every changed service oid, as a deletion or as an update,
    // depending on kind.
    for (const unsigned long long id : oids) {
        // The map is copied again for each oid, because an account's handler may change it.
        const auto visited = accounts;
        for (const auto& entry : visited) {
            if (kind == rivlet::database::manager::rows_deleted)
                entry.second->service_was_deleted(static_cast<std::int64_t>(id));
            else
                entry.second->service_was_updated(static_cast<std::int64_t>(id));
        }
    }
}

} // namespace cloudprint
