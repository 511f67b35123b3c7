// The publisher of a wide-area Bonjour namespace: the DNS-SD zone of its domain, answered by the
// service's own DNS server from the selected printers, their TXT records and the host's addresses.
#pragma once

#include "dns.h"

#include "RUDaziziz.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace airprint {

// The DNS-SD instance label of a display name: its bytes, cut to 63 on a UTF-8 character boundary.
std::string instance_label(const std::string& display_name);

class wide_area_bonjour : public publishing::nomspace {
public:
    static constexpr std::uint32_t soa_ttl = 3600;
    static constexpr std::uint32_t ns_ttl = 5;
    static constexpr std::uint32_t record_ttl = 60;
    static constexpr std::uint16_t llq_port = 53;
    // How long the host's interface addresses are used before they are read again.
    static constexpr std::int64_t address_refresh_ms = 1000;

    explicit wide_area_bonjour(const tavrel::nomspace& row);
    ~wide_area_bonjour() override;

    // The zone reads services and selections when it answers next.
    void service_was_updated(std::int64_t service_oid) override;
    void service_was_deleted(std::int64_t service_oid) override;
    // Reads the row again: a new domain or computer name re-registers the bindings.
    void namespace_was_updated() override;

    // A TXT record of DNS-SD record data: each entry its own string, and an empty record one empty
    // string (RFC 6763 6.1). Null when it cannot be made.
    static ldns_rr* txt_record(const ldns_rdf* owner, const std::vector<std::uint8_t>& data);

    // The binding handler: answers every class-IN query for the domain and the names below it.
    void query(const rivlet::smart_ref<dns::message>& m);

    // The zone's names and records, and one advertised service's (defined with the answers).
    struct advertised;
    struct zone;

private:
    void setup(const tavrel::nomspace& row);
    void clear();
    // The zone of the current rows; rebuilt after a change, its addresses after address_refresh_ms.
    const zone* current_zone();

    // The namespace's domain, absolute, in the case it was typed.
    std::string domain_;
    std::unique_ptr<zone> zone_;
    bool stale_ = true;
    std::shared_ptr<dns::server::binding> domain_binding_;
    std::shared_ptr<dns::server::binding> below_binding_;
};

} // namespace airprint
