// Namespaces in which services are published, and the shares of a service in a namespace: their
// JSON and their rows in the tables "namespace" and "share".
#include "RUDaziziz.h"
#include "rows.h"

namespace tavrel {

using rivlet::smart_ref;
using rivlet::database::parameters;
using rivlet::database::statement;
using rivlet::json::value;

namespace {

// The host is compared in full, trailing dot included, so a URI whose host is "local" without the
// dot counts as wide-area.
const char* const local_host = "local.";

} // namespace

// ---- namespace

nomspace::nomspace(const smart_ref<rivlet::uri>& namespace_uri) : uri(namespace_uri) {}

nomspace::nomspace(const std::string& uri_text) : uri(rivlet::make_ref<rivlet::uri>(uri_text)) {}

// Clearing first gives the URI and the enabled flag defined values before read() overwrites them
// from the JSON.
nomspace::nomspace(value& source) : object(source) {
    clear();
    read(source);
}

// The JSON sits in column 1, after the oid; when it cannot be read, the namespace stays cleared,
// with an empty URI and enabled false.
nomspace::nomspace(statement& row) : object(row) {
    clear();
    const smart_ref<value> source = rows::row_json(row, 1, table());
    if (!source)
        return;
    rows::read_base(*this, *source);
    read(*source);
}

nomspace::~nomspace() = default;

// Resets only the URI and the enabled flag; the state, the selected services and addresses, and
// the proxy id keep whatever they held.
void nomspace::clear() {
    uri = rivlet::make_ref<rivlet::uri>();
    enabled = false;
}

// Adds to the selected services and addresses without emptying them first, so it must run on an
// object whose lists are still empty, as both constructors ensure.
void nomspace::read(value& source) {
    uri = rivlet::make_ref<rivlet::uri>(rows::text(source, "uri"));
    enabled = rows::boolean(source, "enabled");
    state = static_cast<std::int32_t>(rows::integer(source, "state"));
    const smart_ref<value> services = source["selected-services"];
    // Stored in ascending order: each id goes in at the end without a search, so reading a namespace
    // that selects every printer stays linear in their number.
    if (services->type() == rivlet::json::array_type)
        for (std::size_t i = 0; i < services->size(); ++i)
            selected_services.insert(selected_services.end(), services->element(i)->as_integer());
    advertising_mode = static_cast<std::int32_t>(rows::integer(source, "advertising-mode"));
    const smart_ref<value> addresses = source["selected-addresses"];
    if (addresses->type() == rivlet::json::array_type)
        for (std::size_t i = 0; i < addresses->size(); ++i)
            selected_addresses.push_back(
                rivlet::make_ref<rivlet::ip::address>(addresses->element(i)->as_string()));
    proxy_id = rows::text(source, "proxy-id");
}

const std::string& nomspace::table() {
    static const std::string name = "namespace";
    return name;
}

// Only the oid and the JSON are columns; every other field lives inside the JSON, so no query can
// filter on them.
bool nomspace::create_table() {
    return rows::create(
        {"CREATE TABLE IF NOT EXISTS namespace(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT);"});
}

// Builds through the JSON constructor; a row with no readable JSON yields null, and the cursors
// pass unbuilt_row::is_skipped for such rows.
smart_ref<nomspace> nomspace::from_row(statement& row) {
    const smart_ref<value> source = rows::row_json(row, 1, table());
    if (!source)
        return nullptr;
    return rivlet::make_ref<nomspace>(*source);
}

smart_ref<nomspace> nomspace::find(std::int64_t oid) {
    return rows::find<nomspace>(table(), oid, from_row);
}

// No ORDER BY clause, so the rows come back in whatever order SQLite returns them.
nomspace::cursor nomspace::all() {
    return cursor("SELECT * FROM namespace;", {}, from_row, rivlet::database::unbuilt_row::is_skipped);
}

// The two lists are omitted when empty; read() accepts their absence and leaves the lists empty,
// so an empty selection reads back the same.
void nomspace::to_json(value& target) const {
    object::to_json(target);
    rows::put(target, "uri", uri_text());
    rows::put(target, "enabled", enabled);
    rows::put(target, "state", std::int64_t{state});
    if (!selected_services.empty()) {
        const smart_ref<value> list = rivlet::json::make_array();
        for (std::int64_t service_oid : selected_services)
            list->push_back(rivlet::json::make_value(static_cast<long long>(service_oid)));
        rows::put(target, "selected-services", list);
    }
    rows::put(target, "advertising-mode", std::int64_t{advertising_mode});
    if (!selected_addresses.empty()) {
        const smart_ref<value> list = rivlet::json::make_array();
        // address_texts() turns a null address into an empty string, so each selected address
        // still gives one entry.
        for (const std::string& address : address_texts())
            list->push_back(rivlet::json::make_value(address));
        rows::put(target, "selected-addresses", list);
    }
    rows::put(target, "proxy-id", proxy_id);
}

// The whole JSON is the only parameter, matching the table's single data column.
bool nomspace::save(bool force) {
    return save_row(force, [this] { return parameters{*as_json()}; });
}

void nomspace::remove() {
    rows::remove(*this);
}

// The base part is copied first; if the other object is not a namespace, the update ends there.
void nomspace::update_from(const rivlet::object& other) {
    assign(other);
    const auto* fresh = dynamic_cast<const nomspace*>(&other);
    if (fresh == nullptr)
        return;
    change(enabled, fresh->enabled);
    change(state, fresh->state);
    // Both lists are assigned directly rather than through change(), so dirty is set by hand
    // whether or not they differed.
    selected_services = fresh->selected_services;
    dirty = true;
    change(advertising_mode, fresh->advertising_mode);
    selected_addresses = fresh->selected_addresses;
    // The local namespace and a Cloud Print account keep the URI that identifies them.
    if (is_wide_area())
        set_uri(fresh->uri);
    change(proxy_id, fresh->proxy_id);
}

// scheme(), host() and uri_text() each return an empty string when the URI is null, so is_local()
// and is_wide_area() are then both false.
std::string nomspace::scheme() const {
    return uri ? uri->scheme : std::string();
}

std::string nomspace::host() const {
    return uri ? uri->host : std::string();
}

std::string nomspace::uri_text() const {
    return uri ? uri->to_string() : std::string();
}

std::vector<std::string> nomspace::address_texts() const {
    std::vector<std::string> texts;
    for (const smart_ref<rivlet::ip::address>& address : selected_addresses)
        texts.push_back(address ? address->to_string() : std::string());
    return texts;
}

// Only an "air" URI on the host "local." is local; any other "air" host is wide-area; any other
// scheme is neither.
bool nomspace::is_local() const {
    return scheme() == "air" && host() == local_host;
}

bool nomspace::is_wide_area() const {
    return scheme() == "air" && host() != local_host;
}

bool nomspace::is_selected(const service& candidate) const {
    return selected_services.count(candidate.oid) != 0;
}

// insert() reports false for an oid already selected, so selecting a service twice leaves dirty
// untouched.
void nomspace::select_service(const service& chosen) {
    if (selected_services.insert(chosen.oid).second)
        dirty = true;
}

// Passing the reference already held changes nothing and leaves dirty as it was.
void nomspace::set_uri(const smart_ref<rivlet::uri>& namespace_uri) {
    if (namespace_uri == uri)
        return;
    uri = namespace_uri;
    dirty = true;
}

void nomspace::set_uri(const std::string& text) {
    set_uri(rivlet::make_ref<rivlet::uri>(text));
}

void nomspace::set_proxy_id(const std::string& text) {
    change(proxy_id, text);
}

// ---- share

share::share(value& source) : object(source) {
    read(source);
}

// Column 5 is the json column: the table's columns are oid, namespace_id, service_id, name and
// scope, then json.
share::share(statement& row) : object(row) {
    const smart_ref<value> source = rows::row_json(row, 5, table());
    if (!source)
        return;
    rows::read_base(*this, *source);
    read(*source);
}

share::~share() = default;

void share::read(value& source) {
    namespace_id = rows::integer(source, "namespace-id");
    service_id = rows::integer(source, "service-id");
    role = rows::text(source, "role");
    scope = rows::text(source, "scope");
    name = rows::text(source, "name");
    type = rows::text(source, "type");
    membership = rows::text(source, "membership");
}

const std::string& share::table() {
    static const std::string name = "share";
    return name;
}

// Each field that queries filter on is stored twice, once as a column and once inside the JSON, so
// lookups need not parse the JSON.
bool share::create_table() {
    // name_idx already exists on the service table, so this creates no index on share(name).
    return rows::create({
        "CREATE TABLE IF NOT EXISTS share(oid INTEGER PRIMARY KEY AUTOINCREMENT, namespace_id INTEGER, "
        "service_id "
        "INTEGER, name TEXT, scope TEXT, json TEXT);",
        "CREATE INDEX IF NOT EXISTS service_id_idx ON share(service_id);",
        "CREATE INDEX IF NOT EXISTS name_idx ON share(name);",
        "CREATE INDEX IF NOT EXISTS scope_idx ON share(scope);",
    });
}

smart_ref<share> share::from_row(statement& row) {
    const smart_ref<value> source = rows::row_json(row, 5, table());
    if (!source)
        return nullptr;
    return rivlet::make_ref<share>(*source);
}

// Both ids must match; the service_id_idx index lets SQLite find the candidate rows without a full
// scan.
share::cursor share::of(std::int64_t namespace_oid, std::int64_t service_oid) {
    return cursor("SELECT * FROM share WHERE namespace_id = ? AND service_id = ?;",
                  {namespace_oid, service_oid}, from_row, rivlet::database::unbuilt_row::is_skipped);
}

void share::to_json(value& target) const {
    object::to_json(target);
    rows::put(target, "namespace-id", namespace_id);
    rows::put(target, "service-id", service_id);
    rows::put(target, "role", role);
    rows::put(target, "scope", scope);
    rows::put(target, "name", name);
    rows::put(target, "type", type);
    rows::put(target, "membership", membership);
}

// The parameters follow the column order after oid, which is namespace_id, service_id, name, scope
// and then json, so reordering either one breaks the rows.
bool share::save(bool force) {
    return save_row(force, [this] { return parameters{namespace_id, service_id, name, scope, *as_json()}; });
}

void share::remove() {
    rows::remove(*this);
}

// As in the namespace case, a non-share source gets only its base part copied.
void share::update_from(const rivlet::object& other) {
    assign(other);
    const auto* fresh = dynamic_cast<const share*>(&other);
    if (fresh == nullptr)
        return;
    change(namespace_id, fresh->namespace_id);
    change(service_id, fresh->service_id);
    change(role, fresh->role);
    change(scope, fresh->scope);
    change(name, fresh->name);
    change(type, fresh->type);
    change(membership, fresh->membership);
}

} // namespace tavrel
