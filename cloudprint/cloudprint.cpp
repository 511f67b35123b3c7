// The Cloud Print manager's life as a component, its table observers, and the joint backup and clear
// of its accounts.
#include "cloudprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

namespace cloudprint {

namespace {
const char* const cloud_print_scheme = "gcp";
}

manager::manager() = default;

manager::~manager() = default;

rivlet::smart_ref<manager> manager::instance() {
    static const rivlet::smart_ref<manager> process_manager = rivlet::make_ref<manager>();
    return process_manager;
}

rivlet::status manager::will_initialize(const std::vector<std::string>&) {
    status = rivlet::error::none;
    return status;
}

rivlet::status manager::did_initialize() {
    const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return status;
    database->observe(
        &namespace_observer_, tavrel::nomspace::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { namespaces_changed(kind, oids); });
    database->observe(
        &service_observer_, tavrel::service::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { services_changed(kind, oids); });
    return status;
}

void manager::will_terminate() {
    namespace_observer_.reset();
    service_observer_.reset();
}

void manager::backup(std::function<void(rivlet::status)> completion) {
    const auto joint = std::make_shared<rivlet::async_status>(std::move(completion));
    for (const auto& entry : accounts)
        entry.second->backup([joint](rivlet::status result) { joint->set_status(result); });
}

void manager::clear(std::function<void(rivlet::status)> completion) {
    const auto joint = std::make_shared<rivlet::async_status>(std::move(completion));
    for (const auto& entry : accounts)
        entry.second->clear([joint](rivlet::status result) { joint->set_status(result); });
}

void manager::namespaces_were_changed(const std::list<unsigned long long>& oids) {
    for (const unsigned long long id : oids) {
        const rivlet::smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(static_cast<std::int64_t>(id));
        if (!row || row->scheme() != cloud_print_scheme || !row->proxy_id.empty())
            continue;
        row->set_proxy_id(proxy_id_prefix + rivlet::platform::machine_id());
        // The save is heard here again, now with a proxy id, and ends there.
        row->save(false);
    }
}

void manager::namespaces_changed(int kind, const std::list<unsigned long long>& oids) {
    if (kind == rivlet::database::manager::rows_deleted) {
        for (const unsigned long long id : oids)
            accounts.erase(static_cast<std::int64_t>(id));
        return;
    }
    namespaces_were_changed(oids);
    for (const unsigned long long id : oids) {
        const auto found = accounts.find(static_cast<std::int64_t>(id));
        if (found != accounts.end())
            found->second->namespace_was_updated();
    }
}

void manager::services_changed(int kind, const std::list<unsigned long long>& oids) {
    for (const unsigned long long id : oids) {
        for (const auto& entry : accounts) {
            if (kind == rivlet::database::manager::rows_deleted)
                entry.second->service_was_deleted(static_cast<std::int64_t>(id));
            else
                entry.second->service_was_updated(static_cast<std::int64_t>(id));
        }
    }
}

} // namespace cloudprint
