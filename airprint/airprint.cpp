// The AirPrint manager's life as a component: the IPP binding and the DNS server at start, the table
// observers that keep the printers and the namespace publishers current, and their end at termination.
#include "airprint.h"
#include "local_area_bonjour.h"

#include "dns.h"
#include "wide_area_bonjour.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <unordered_map>
#include <unordered_set>

namespace airprint {

manager::manager() = default;

manager::~manager() = default;

rivlet::smart_ref<manager> manager::instance() {
    static const rivlet::smart_ref<manager> process_manager = rivlet::make_ref<manager>();
    return process_manager;
}

rivlet::status manager::will_initialize(const std::vector<std::string>&) {
    if (status == rivlet::error::none)
        return status;
    bind_ipp();
    if (start_dns_server())
        dns_ready = true;
    else
        RV_LOG(rivlet::log::warning, "error(s) detected setting up dns server on port %d", dns_port);
    status = rivlet::error::none;
    return status;
}

rivlet::status manager::did_initialize() {
    if (backup_mode || restore_mode)
        return status;
    const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return status;
    database->observe(
        &namespace_observer_, tavrel::nomspace::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { namespaces_changed(kind, oids); });
    database->observe(
        &service_observer_, tavrel::service::table(),
        [this](int kind, const std::list<unsigned long long>& oids) { services_changed(kind, oids); });
    if (host_ != nullptr)
        end_bonjour_watch_ = host_->watch_bonjour([this](bool running) { bonjour_was_changed(running); });
    return status;
}

void manager::bonjour_was_changed(bool running) {
    // The local publisher tells the user, once, from this and from its registrations' outcomes.
    RV_LOG(rivlet::log::debug, "mDNSResponder was changed( running = %s )", running ? "true" : "false");
    for (const auto& entry : publishers)
        entry.second->mdnsresponder_was_changed(running);
}

void manager::will_terminate() {
    RV_LOG(rivlet::log::debug, "%s", "");
    if (end_bonjour_watch_) {
        end_bonjour_watch_();
        end_bonjour_watch_ = nullptr;
    }
    close_dns_connections();
    namespace_observer_.reset();
    service_observer_.reset();
    printers.clear();
    printers_by_path_.clear();
    printers_by_alias_.clear();
    publishers.clear();
}

std::string manager::dns_description() const {
    return dns::server::description(dns_port);
}

bool manager::start_dns_server() {
    RV_LOG(rivlet::log::info, "setting up dns on port %d", dns_port);
    return dns::server::setup(dns_port);
}

void manager::close_dns_connections() {
    dns::server::teardown();
}

std::unique_ptr<publishing::nomspace> manager::make_publisher(const tavrel::nomspace& row) {
    if (row.is_local())
        return std::make_unique<local_area_bonjour>(row, *this);
    if (row.is_wide_area())
        return std::make_unique<wide_area_bonjour>(row);
    return nullptr;
}

void manager::namespaces_changed(int kind, const std::list<unsigned long long>& oids) {
    for (const unsigned long long id : oids) {
        const auto oid = static_cast<std::int64_t>(id);
        if (kind == rivlet::database::manager::rows_deleted) {
            publishers.erase(oid);
            continue;
        }
        const auto found = publishers.find(oid);
        if (found != publishers.end()) {
            found->second->namespace_was_updated();
            continue;
        }
        const rivlet::smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(oid);
        // Namespaces of other schemes belong to the Cloud Print connector.
        if (!row || row->scheme() != "air")
            continue;
        std::unique_ptr<publishing::nomspace> publisher = make_publisher(*row);
        if (publisher)
            publishers.emplace(oid, std::move(publisher));
    }
}

namespace {

// A change of at least this many rows (the start's names every row) is read in one query instead of
// one query per row.
constexpr std::size_t bulk_read_rows = 64;

manager::rows_by_oid read_rows(const std::list<unsigned long long>& oids) {
    manager::rows_by_oid rows;
    rows.reserve(oids.size());
    if (oids.size() >= bulk_read_rows) {
        const std::unordered_set<unsigned long long> wanted(oids.begin(), oids.end());
        // Keyed by the table's oid, as a lookup by oid finds the row, whatever its JSON holds.
        std::int64_t table_oid = 0;
        const auto build = [&table_oid](rivlet::database::statement& row) {
            table_oid = row.column_int64(0);
            return tavrel::printer::from_service(tavrel::service::from_row(row));
        };
        for (tavrel::printer::cursor each("SELECT * FROM " + tavrel::service::table() + ";", {}, build,
                                          rivlet::database::unbuilt_row::is_skipped);
             each.get(); each.next()) {
            if (wanted.count(static_cast<unsigned long long>(table_oid)) != 0)
                rows.emplace(table_oid, each.get());
        }
    }
    // Rows the query skipped are looked up alone, as they always were.
    for (const unsigned long long id : oids) {
        const auto oid = static_cast<std::int64_t>(id);
        if (rows.count(oid) == 0)
            rows.emplace(oid, tavrel::printer::find(oid));
    }
    return rows;
}

} // namespace

void manager::services_changed(int kind, const std::list<unsigned long long>& oids) {
    rows_by_oid rows;
    if (kind != rivlet::database::manager::rows_deleted)
        rows = read_rows(oids);
    // A publisher that saves a row could bring a nested change: each change sees its own rows, and
    // none outlives its change, however it ends.
    struct at_hand {
        const rows_by_oid*& current;
        const rows_by_oid* const outer;
        ~at_hand() { current = outer; }
    } restore{rows_at_hand_, rows_at_hand_};
    rows_at_hand_ = &rows;
    for (const unsigned long long id : oids) {
        const auto oid = static_cast<std::int64_t>(id);
        if (kind == rivlet::database::manager::rows_deleted) {
            const auto found = printers.find(oid);
            if (found == printers.end())
                continue;
            // Publishers still reach the printer while they withdraw it.
            for (const auto& entry : publishers)
                entry.second->service_was_deleted(oid);
            unindex_printer(oid, *found->second);
            printers.erase(oid);
            continue;
        }
        const rivlet::smart_ref<tavrel::printer>& row = rows[oid];
        const auto found = printers.find(oid);
        if (found == printers.end()) {
            const rivlet::smart_ref<airprint::printer> made =
                rivlet::make_ref<airprint::printer>(static_cast<std::uint64_t>(oid), row);
            printers.emplace(oid, made);
            index_printer(oid, made);
        } else
            found->second->refresh(row);
        for (const auto& entry : publishers)
            entry.second->service_was_updated(oid);
    }
}

rivlet::smart_ref<tavrel::printer> manager::service_row(std::int64_t service_oid) const {
    if (rows_at_hand_ != nullptr) {
        const auto found = rows_at_hand_->find(service_oid);
        if (found != rows_at_hand_->end())
            return found->second;
    }
    return tavrel::printer::find(service_oid);
}

rivlet::smart_ref<airprint::printer> manager::printer_for_service(std::int64_t service_oid) const {
    const auto found = printers.find(service_oid);
    return found == printers.end() ? nullptr : found->second;
}

rivlet::smart_ref<airprint::printer> manager::printer_for_uri(const std::string& uri_text) const {
    const rivlet::uri parsed(uri_text);
    // A row without uuid gives a printer no client can name.
    if (parsed.path.empty() || parsed.path == "/printer/")
        return nullptr;
    // A stored path wins over another printer's alias of the same text.
    for (const auto* index : {&printers_by_path_, &printers_by_alias_}) {
        const auto indexed = index->find(parsed.path);
        if (indexed != index->end() && !indexed->second.empty())
            return indexed->second.begin()->second;
    }
    return nullptr;
}

void manager::index_printer(std::int64_t oid, const rivlet::smart_ref<airprint::printer>& made) {
    printers_by_path_[made->resource_path()][oid] = made;
    if (!made->alias_path().empty())
        printers_by_alias_[made->alias_path()][oid] = made;
}

void manager::unindex_printer(std::int64_t oid, const airprint::printer& gone) {
    const auto remove = [oid](path_index& index, const std::string& path) {
        const auto indexed = index.find(path);
        if (indexed == index.end())
            return;
        indexed->second.erase(oid);
        if (indexed->second.empty())
            index.erase(indexed);
    };
    remove(printers_by_path_, gone.resource_path());
    if (!gone.alias_path().empty())
        remove(printers_by_alias_, gone.alias_path());
}

} // namespace airprint
