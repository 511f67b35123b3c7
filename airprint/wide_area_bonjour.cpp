// The wide-area DNS-SD zone of one namespace: its names, the two bindings on the DNS server, and the
// answers of an authoritative server for them (data, no data with the SOA, or name error).
#include "wide_area_bonjour.h"

#include "airprint.h"
#include "dns_sd_client.h"
#include "printer.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace airprint {

namespace {

using rivlet::smart_ref;

constexpr std::size_t max_label = 63;

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return text;
}

std::vector<std::uint8_t> canonical_wire(const ldns_rdf* name) {
    std::vector<std::uint8_t> wire(ldns_rdf_data(name), ldns_rdf_data(name) + ldns_rdf_size(name));
    for (std::uint8_t& b : wire)
        if (b >= 'A' && b <= 'Z')
            b = static_cast<std::uint8_t>(b + 32);
    return wire;
}

bool same(const std::vector<std::uint8_t>& wire, const std::uint8_t* name, std::size_t size) {
    return wire.size() == size && std::memcmp(wire.data(), name, size) == 0;
}

// name lies strictly below parent (both canonical wire forms), at a label boundary.
bool strictly_below(const std::uint8_t* name, std::size_t size, const std::vector<std::uint8_t>& parent) {
    if (size <= parent.size() || std::memcmp(name + size - parent.size(), parent.data(), parent.size()) != 0)
        return false;
    std::size_t at = 0;
    while (at < size - parent.size())
        at += 1 + static_cast<std::size_t>(name[at]);
    return at == size - parent.size();
}

// A name made of one label in front of a parent name; null when the label is empty or too long.
ldns_rdf* prefixed(const std::string& label, const ldns_rdf* parent) {
    if (label.empty() || label.size() > max_label)
        return nullptr;
    std::vector<std::uint8_t> wire;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    wire.insert(wire.end(), ldns_rdf_data(parent), ldns_rdf_data(parent) + ldns_rdf_size(parent));
    if (wire.size() > LDNS_MAX_DOMAINLEN)
        return nullptr;
    return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
}

ldns_rr* new_record(const ldns_rdf* owner, ldns_rr_type type, std::uint32_t ttl) {
    ldns_rr* rr = ldns_rr_new();
    if (rr == nullptr)
        return nullptr;
    ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
    ldns_rr_set_type(rr, type);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, ttl);
    return rr;
}

ldns_rr* srv_record(const ldns_rdf* owner, std::uint16_t port, const ldns_rdf* target) {
    ldns_rr* rr = new_record(owner, LDNS_RR_TYPE_SRV, wide_area_bonjour::record_ttl);
    if (rr == nullptr)
        return nullptr;
    ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, port));
    ldns_rr_push_rdf(rr, ldns_rdf_clone(target));
    return rr;
}

bool is_link_local(const rivlet::ip::address& address) {
    if (address.family == rivlet::ip::address::v4)
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

} // namespace

std::string instance_label(const std::string& display_name) {
    if (display_name.size() <= max_label)
        return display_name;
    std::size_t cut = max_label;
    // Back over continuation bytes to the start of the character that does not fit whole.
    while (cut > 0 && (static_cast<unsigned char>(display_name[cut]) & 0xC0) == 0x80)
        --cut;
    return display_name.substr(0, cut);
}

ldns_rr* wide_area_bonjour::txt_record(const ldns_rdf* owner, const std::vector<std::uint8_t>& data) {
    ldns_rr* rr = new_record(owner, LDNS_RR_TYPE_TXT, record_ttl);
    if (rr == nullptr)
        return nullptr;
    static const std::uint8_t empty_string = 0;
    if (data.empty()) {
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, 1, &empty_string));
        return rr;
    }
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t piece = 1 + static_cast<std::size_t>(data[at]);
        if (at + piece > data.size())
            break;
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, piece, data.data() + at));
        at += piece;
    }
    return rr;
}

// The service types a printer is advertised as: plain IPP and IPP over TLS, on the same port.
constexpr std::size_t service_types = 2;

struct wide_area_bonjour::advertised {
    // One service type's names and records of the service.
    struct typed {
        ldns_rdf* instance = nullptr; // label "._ipp._tcp." domain (or "._ipps._tcp.")
        // Its PTR records under the type and the subtype name.
        ldns_rr* ptr = nullptr;
        ldns_rr* sub_ptr = nullptr;
        // A printer's records, owned by the instance name.
        ldns_rr* srv = nullptr;
        ldns_rr* txt_record = nullptr;

        void release() {
            if (instance != nullptr)
                ldns_rdf_deep_free(instance);
            for (ldns_rr* rr : {ptr, sub_ptr, srv, txt_record})
                if (rr != nullptr)
                    ldns_rr_free(rr);
            *this = typed();
        }
    };
    std::vector<std::uint8_t> lowered_label;
    bool is_printer = false;
    std::vector<std::uint8_t> txt;
    // Null instance: the type's names do not fit (the IPP ones always do).
    typed types[service_types];
};

struct wide_area_bonjour::zone {
    ~zone() {
        for (ldns_rdf* name : names)
            ldns_rdf_deep_free(name);
        for (ldns_rr* rr : addresses[0])
            ldns_rr_free(rr);
        for (ldns_rr* rr : addresses[1])
            ldns_rr_free(rr);
        if (soa != nullptr)
            ldns_rr_free(soa);
        for (advertised& service : services)
            for (advertised::typed& names_of_type : service.types)
                names_of_type.release();
    }

    enum name_index {
        domain,
        host,
        llq,
        browse,
        default_browse,
        legacy_browse,
        services_list,
        ipp,
        ipp_subtype,
        ipps,
        ipps_subtype,
        fixed_names,
    };
    // The type and subtype name of each service type.
    static constexpr name_index type_names[service_types] = {ipp, ipps};
    static constexpr name_index subtype_names[service_types] = {ipp_subtype, ipps_subtype};
    // The fixed names, then the names that exist only above others (empty non-terminals).
    std::vector<ldns_rdf*> names;
    std::vector<std::vector<std::uint8_t>> lowered;
    ldns_rr* soa = nullptr;
    // The host's A records, then its AAAA records, owned by the host name.
    std::vector<ldns_rr*> addresses[2];
    std::int64_t addresses_read_at = 0;
    std::int32_t advertising_mode = 0;
    std::vector<smart_ref<rivlet::ip::address>> selected_addresses;
    std::vector<advertised> services;
    // The advertised services by their instance label in lower case.
    std::unordered_map<std::string, std::size_t> by_label;

    const ldns_rdf* name(name_index i) const { return names[i]; }

    void read_addresses() {
        for (auto& family : addresses) {
            for (ldns_rr* rr : family)
                ldns_rr_free(rr);
            family.clear();
        }
        std::vector<smart_ref<rivlet::ip::address>> chosen;
        if (advertising_mode == tavrel::nomspace::selected_addresses_only) {
            chosen = selected_addresses;
        } else if (advertising_mode == tavrel::nomspace::all_addresses) {
            for (const smart_ref<rivlet::nic>& nic : rivlet::nic::instances()) {
                if (!(nic->flags & rivlet::nic::up) || (nic->flags & rivlet::nic::loopback))
                    continue;
                // Link-local addresses reach no client outside the link.
                for (const smart_ref<rivlet::ip::address>& address : nic->addresses)
                    if (address && !is_link_local(*address))
                        chosen.push_back(address);
            }
        }
        for (const smart_ref<rivlet::ip::address>& address : chosen) {
            if (!address ||
                (address->family != rivlet::ip::address::v4 && address->family != rivlet::ip::address::v6))
                continue;
            const bool v6 = address->family == rivlet::ip::address::v6;
            ldns_rr* rr = new_record(names[host], v6 ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A, record_ttl);
            if (rr == nullptr)
                continue;
            ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, v6 ? 16 : 4,
                                                       address->bytes.data()));
            addresses[v6 ? 1 : 0].push_back(rr);
        }
        addresses_read_at = rivlet::runloop::clock();
    }
};

namespace {

using zone = wide_area_bonjour::zone;
using advertised = wide_area_bonjour::advertised;

// What a question's name is in the zone.
enum class name_kind {
    none, // not one of the names below (it may still exist above others)
    domain,
    host,
    llq,
    browse, // the browse, default browse and legacy browse names
    services_list,
    service_type, // a type or subtype name
    instance,     // a service's instance name under a type or subtype name
};

struct classified {
    name_kind kind = name_kind::none;
    // The service type of a type or instance name, and whether it was named under the subtype.
    std::size_t type = 0;
    bool subtype = false;
    const advertised* service = nullptr;
};

// The kind of the canonical (lower-case) wire name; an instance name's service found by its label.
classified classify(const zone& z, const std::uint8_t* name, std::size_t size) {
    static const struct {
        zone::name_index index;
        name_kind kind;
        std::size_t type;
        bool subtype;
    } fixed[] = {
        {zone::domain, name_kind::domain, 0, false},
        {zone::host, name_kind::host, 0, false},
        {zone::llq, name_kind::llq, 0, false},
        {zone::browse, name_kind::browse, 0, false},
        {zone::default_browse, name_kind::browse, 0, false},
        {zone::legacy_browse, name_kind::browse, 0, false},
        {zone::services_list, name_kind::services_list, 0, false},
        {zone::ipp, name_kind::service_type, 0, false},
        {zone::ipp_subtype, name_kind::service_type, 0, true},
        {zone::ipps, name_kind::service_type, 1, false},
        {zone::ipps_subtype, name_kind::service_type, 1, true},
    };
    for (const auto& entry : fixed)
        if (same(z.lowered[entry.index], name, size))
            return {entry.kind, entry.type, entry.subtype, nullptr};
    // An instance name: one label in front of a type or subtype name.
    const std::size_t label = 1 + static_cast<std::size_t>(name[0]);
    if (name[0] == 0 || label >= size)
        return {};
    for (std::size_t type = 0; type < service_types; ++type) {
        for (const bool subtype : {false, true}) {
            const zone::name_index parent = subtype ? zone::subtype_names[type] : zone::type_names[type];
            if (!same(z.lowered[parent], name + label, size - label))
                continue;
            const auto found = z.by_label.find(std::string(name + 1, name + label));
            if (found == z.by_label.end())
                return {};
            const advertised& service = z.services[found->second];
            if (service.types[type].instance == nullptr)
                return {};
            return {name_kind::instance, type, subtype, &service};
        }
    }
    return {};
}

// One reply under construction: the zone, the reply's writer, the question's name as asked and what
// it is, and how many services the answer named (their TXT records follow as additionals).
struct answering {
    const zone& z;
    dns::reply_writer& w;
    const ldns_rdf* asked;
    classified found;
    std::size_t services_answered = 0;

    // An answer is owned by the name as asked.
    bool answer(const ldns_rr* rr) { return rr != nullptr && w.add(LDNS_SECTION_ANSWER, rr, asked); }
    // A record made for this reply alone.
    void answer_made(ldns_rr* rr) {
        if (rr == nullptr) {
            RV_LOG(rivlet::log::error, "ok");
            return;
        }
        answer(rr);
        ldns_rr_free(rr);
    }
    void host_addresses(ldns_pkt_section section, int family) {
        for (const ldns_rr* rr : z.addresses[family]) {
            if (section == LDNS_SECTION_ANSWER ? !answer(rr) : !w.add(section, rr))
                return;
        }
    }
    void additional_host() {
        host_addresses(LDNS_SECTION_ADDITIONAL, 0);
        host_addresses(LDNS_SECTION_ADDITIONAL, 1);
    }
};

void soa_answer(answering& a) {
    a.answer(a.z.soa);
}

void ns_answer(answering& a) {
    ldns_rr* ns = new_record(a.asked, LDNS_RR_TYPE_NS, wide_area_bonjour::ns_ttl);
    if (ns != nullptr)
        ldns_rr_push_rdf(ns, ldns_rdf_clone(a.z.name(zone::host)));
    a.answer_made(ns);
}

void a_answer(answering& a) {
    a.host_addresses(LDNS_SECTION_ANSWER, 0);
}

void aaaa_answer(answering& a) {
    a.host_addresses(LDNS_SECTION_ANSWER, 1);
}

void llq_answer(answering& a) {
    a.answer_made(srv_record(a.asked, wide_area_bonjour::llq_port, a.z.name(zone::host)));
}

// A browse name points at the domain.
void browse_answer(answering& a) {
    ldns_rr* ptr = new_record(a.asked, LDNS_RR_TYPE_PTR, wide_area_bonjour::record_ttl);
    if (ptr != nullptr)
        ldns_rr_push_rdf(ptr, ldns_rdf_clone(a.z.name(zone::domain)));
    a.answer_made(ptr);
}

// The service enumeration name points at each service type.
void services_answer(answering& a) {
    for (const zone::name_index type : zone::type_names) {
        ldns_rr* ptr = new_record(a.asked, LDNS_RR_TYPE_PTR, wide_area_bonjour::record_ttl);
        if (ptr != nullptr)
            ldns_rr_push_rdf(ptr, ldns_rdf_clone(a.z.name(type)));
        a.answer_made(ptr);
    }
}

// A type or subtype name points at every advertised service's instance name of that type, as many
// as the reply takes.
void instances_answer(answering& a) {
    for (const advertised& service : a.z.services) {
        const advertised::typed& names_of_type = service.types[a.found.type];
        if (names_of_type.instance != nullptr &&
            !a.answer(a.found.subtype ? names_of_type.sub_ptr : names_of_type.ptr))
            return;
        ++a.services_answered;
    }
}

// The TXT record of each printer the answer named.
void instances_additionals(answering& a) {
    for (std::size_t i = 0; i < a.services_answered && a.w.is_open(LDNS_SECTION_ADDITIONAL); ++i) {
        const advertised& service = a.z.services[i];
        const advertised::typed& names_of_type = service.types[a.found.type];
        if (service.is_printer && names_of_type.instance != nullptr)
            a.w.add(LDNS_SECTION_ADDITIONAL, names_of_type.txt_record);
    }
}

void host_additionals(answering& a) {
    a.additional_host();
}

void srv_answer(answering& a) {
    if (a.found.service->is_printer)
        a.answer(a.found.service->types[a.found.type].srv);
}

void txt_answer(answering& a) {
    if (a.found.service->is_printer)
        a.answer(a.found.service->types[a.found.type].txt_record);
}

// The answer of each kind of name to each type it has records of, and the additional records that go
// with it; any other pair has no data.
const struct answer_entry {
    name_kind kind;
    ldns_rr_type type;
    void (*build)(answering&);
    void (*additionals)(answering&);
} answers[] = {
    {name_kind::domain, LDNS_RR_TYPE_SOA, soa_answer, host_additionals},
    {name_kind::domain, LDNS_RR_TYPE_NS, ns_answer, host_additionals},
    {name_kind::host, LDNS_RR_TYPE_A, a_answer, nullptr},
    {name_kind::host, LDNS_RR_TYPE_AAAA, aaaa_answer, nullptr},
    {name_kind::llq, LDNS_RR_TYPE_SRV, llq_answer, host_additionals},
    {name_kind::browse, LDNS_RR_TYPE_PTR, browse_answer, nullptr},
    {name_kind::services_list, LDNS_RR_TYPE_PTR, services_answer, nullptr},
    {name_kind::service_type, LDNS_RR_TYPE_PTR, instances_answer, instances_additionals},
    {name_kind::instance, LDNS_RR_TYPE_SRV, srv_answer, host_additionals},
    {name_kind::instance, LDNS_RR_TYPE_TXT, txt_answer, nullptr},
};

} // namespace

wide_area_bonjour::wide_area_bonjour(const tavrel::nomspace& row) : publishing::nomspace(row.oid) {
    setup(row);
}

wide_area_bonjour::~wide_area_bonjour() {
    clear();
}

void wide_area_bonjour::service_was_updated(std::int64_t) {
    stale_ = true;
    dns::server::forget_replies();
}

void wide_area_bonjour::service_was_deleted(std::int64_t) {
    stale_ = true;
    dns::server::forget_replies();
}

void wide_area_bonjour::namespace_was_updated() {
    const smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(oid());
    if (!row) {
        clear();
        return;
    }
    setup(*row);
}

void wide_area_bonjour::clear() {
    domain_binding_.reset();
    below_binding_.reset();
    domain_.clear();
    zone_.reset();
    stale_ = true;
    dns::server::forget_replies();
}

void wide_area_bonjour::setup(const tavrel::nomspace& row) {
    clear();
    std::string domain = row.host();
    // A domain typed without its final dot is meant as the absolute name all the same.
    if (!domain.empty() && !ldns_dname_str_absolute(domain.c_str()))
        domain += ".";
    const auto handler = [this](const smart_ref<dns::message>& m) { query(m); };
    if (!dns::server::add_binding(&domain_binding_, domain, handler) ||
        !dns::server::add_binding(&below_binding_, "*." + domain, handler)) {
        RV_LOG(rivlet::log::error, "no zone for the domain '%s'", domain.c_str());
        clear();
        return;
    }
    domain_ = domain;
}

const wide_area_bonjour::zone* wide_area_bonjour::current_zone() {
    if (!domain_binding_)
        return nullptr;
    if (!stale_ && zone_) {
        if (rivlet::runloop::clock() - zone_->addresses_read_at >= address_refresh_ms)
            zone_->read_addresses();
        return zone_.get();
    }
    zone_.reset();
    // A zone read while another program's lock refused a row would serve without its printers until
    // the next change: it is not kept.
    const rivlet::database::refusal_watch watch;
    const smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(oid());
    if (!row)
        return nullptr;
    auto made = std::make_unique<zone>();
    const std::string& domain = domain_;
    const std::string host = ascii_lower(rivlet::platform::host_name()) + "." + domain;
    const std::string texts[] = {
        domain,
        host,
        "_dns-llq._udp." + domain,
        "b._dns-sd._udp." + domain,
        "db._dns-sd._udp." + domain,
        "lb._dns-sd._udp." + domain,
        "_services._dns-sd._udp." + domain,
        "_ipp._tcp." + domain,
        "_universal._sub._ipp._tcp." + domain,
        "_ipps._tcp." + domain,
        "_universal._sub._ipps._tcp." + domain,
        // Names that exist because names below them do.
        "_udp." + domain,
        "_dns-sd._udp." + domain,
        "_tcp." + domain,
        "_sub._ipp._tcp." + domain,
        "_sub._ipps._tcp." + domain,
    };
    for (const std::string& text : texts) {
        ldns_rdf* name = ldns_dname_new_frm_str(text.c_str());
        if (name == nullptr) {
            RV_LOG(rivlet::log::error, "rdf");
            return nullptr;
        }
        made->names.push_back(name);
        made->lowered.push_back(canonical_wire(name));
    }
    const std::string soa_text = "@ SOA " + host + " admin." + domain + " 2 604800 2592000 0604800 3600";
    if (ldns_rr_new_frm_str(&made->soa, soa_text.c_str(), soa_ttl, made->names[zone::domain], nullptr) !=
        LDNS_STATUS_OK) {
        RV_LOG(rivlet::log::error, "err == LDNS_STATUS_OK");
        return nullptr;
    }
    made->advertising_mode = row->advertising_mode;
    made->selected_addresses = row->selected_addresses;
    made->read_addresses();

    const smart_ref<manager> owner = manager::instance();
    // Instance names compare without case: a second service of a name taken already is numbered
    // "Name (2)", "Name (3)" ... as Bonjour numbers them, so each one keeps names of its own.
    std::set<std::string> taken;
    std::map<std::string, unsigned> next_number;
    const auto unique_label = [&taken, &next_number](const std::string& display_name) {
        const std::string base = ascii_lower(instance_label(display_name));
        if (base.empty())
            return base;
        unsigned& number = next_number.emplace(base, 1).first->second;
        for (;; ++number) {
            const std::string label = dns_sd::numbered_name(display_name, number);
            if (taken.insert(ascii_lower(label)).second) {
                ++number;
                return label;
            }
        }
    };
    for (tavrel::service::cursor each = tavrel::service::all(); each.get(); each.next()) {
        const smart_ref<tavrel::service> service = each.get();
        if (!row->is_selected(*service) || !service->visible)
            continue;
        advertised entry;
        const std::string label = unique_label(service->display_name);
        const bool printer_service = tavrel::printer::from_service(service) != nullptr;
        if (printer_service) {
            entry.is_printer = true;
            const smart_ref<airprint::printer> printer = owner->printer_for_service(service->oid);
            if (printer)
                entry.txt.assign(printer->txt_record(), printer->txt_record() + printer->txt_record_length());
            else
                RV_LOG(rivlet::log::error, "air_printer");
        }
        for (std::size_t t = 0; t < service_types; ++t) {
            advertised::typed& names_of_type = entry.types[t];
            // Instance names are found under the type and the subtype name: both must form.
            names_of_type.instance = prefixed(label, made->names[zone::type_names[t]]);
            ldns_rdf* sub_instance = prefixed(label, made->names[zone::subtype_names[t]]);
            const bool formed = names_of_type.instance != nullptr && sub_instance != nullptr;
            if (sub_instance != nullptr)
                ldns_rdf_deep_free(sub_instance);
            if (!formed) {
                names_of_type.release();
                continue;
            }
            for (const auto& [record, owner_name] :
                 {std::pair<ldns_rr**, zone::name_index>{&names_of_type.ptr, zone::type_names[t]},
                  {&names_of_type.sub_ptr, zone::subtype_names[t]}}) {
                *record = new_record(made->names[owner_name], LDNS_RR_TYPE_PTR, record_ttl);
                if (*record != nullptr)
                    ldns_rr_push_rdf(*record, ldns_rdf_clone(names_of_type.instance));
            }
            if (printer_service) {
                names_of_type.srv =
                    srv_record(names_of_type.instance, printer::ipp_port, made->names[zone::host]);
                names_of_type.txt_record = txt_record(names_of_type.instance, entry.txt);
            }
        }
        if (entry.types[0].instance == nullptr) {
            RV_LOG(rivlet::log::error, "rdf");
            for (advertised::typed& names_of_type : entry.types)
                names_of_type.release();
            continue;
        }
        const std::string lowered = ascii_lower(label);
        entry.lowered_label.assign(lowered.begin(), lowered.end());
        made->by_label.emplace(lowered, made->services.size());
        made->services.push_back(std::move(entry));
    }
    if (watch.refused())
        return nullptr;
    zone_ = std::move(made);
    stale_ = false;
    return zone_.get();
}

void wide_area_bonjour::query(const smart_ref<dns::message>& m) {
    if (ldns_pkt_get_opcode(m->query) != LDNS_PACKET_QUERY)
        return;
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(m->query), 0);
    const rivlet::database::refusal_watch watch;
    const zone* z = current_zone();
    if (question != nullptr && z == nullptr && watch.refused()) {
        // The zone cannot be read now: a resolver asks again, or asks another server, on SERVFAIL.
        dns::reply_writer writer(*m);
        writer.set_rcode(LDNS_RCODE_SERVFAIL);
        writer.finish();
        return;
    }
    if (question == nullptr || z == nullptr)
        return;
    const ldns_rdf* asked = ldns_rr_owner(question);
    std::uint8_t name[LDNS_MAX_DOMAINLEN + 1];
    const std::size_t size = ldns_rdf_size(asked);
    if (size > sizeof name)
        return;
    std::memcpy(name, ldns_rdf_data(asked), size);
    for (std::size_t i = 0; i < size; ++i)
        if (name[i] >= 'A' && name[i] <= 'Z')
            name[i] = static_cast<std::uint8_t>(name[i] + 32);

    // Written straight into the reply's wire, as far as it fits: the question goes back as asked
    // (resolvers that randomise letter case check it).
    dns::reply_writer writer(*m);
    writer.set_authoritative(true);
    answering a{*z, writer, asked, classify(*z, name, size)};
    bool exists = a.found.kind != name_kind::none;
    const ldns_rr_type type = ldns_rr_get_type(question);
    const answer_entry* answered = nullptr;
    for (const answer_entry& entry : answers) {
        if (entry.kind != a.found.kind || (entry.type != type && type != LDNS_RR_TYPE_ANY))
            continue;
        entry.build(a);
        answered = &entry;
        // ANY gets one set of the name's records, the first it has (RFC 8482).
        if (type != LDNS_RR_TYPE_ANY || writer.count(LDNS_SECTION_ANSWER) > 0)
            break;
    }
    if (!exists) {
        // Names above existing ones exist too; everything else below the domain does not.
        const std::vector<std::uint8_t> parent(name, name + size);
        for (std::size_t i = 0; i < z->names.size() && !exists; ++i)
            exists = same(z->lowered[i], name, size) ||
                     strictly_below(z->lowered[i].data(), z->lowered[i].size(), parent);
    }
    if (!exists)
        writer.set_rcode(LDNS_RCODE_NXDOMAIN);
    // No data, or no name: the SOA tells how long the client may remember that.
    if (writer.count(LDNS_SECTION_ANSWER) == 0 && !writer.truncated())
        writer.add(LDNS_SECTION_AUTHORITY, z->soa);
    if (answered != nullptr && answered->additionals != nullptr && writer.count(LDNS_SECTION_ANSWER) > 0)
        answered->additionals(a);
    writer.finish();
    // The reply follows from the query's bytes and the zone, whose addresses hold until they are read
    // again; any other change of the zone forgets it.
    m->reusable_until = z->addresses_read_at + address_refresh_ms;
}

} // namespace airprint
