// The AirPrint manager: the component that owns the IPP server's binding on the service's HTTP server,
// the DNS server of wide-area zones, one printer per service row and one Bonjour publisher per
// namespace, fed by the table observers.
#pragma once

#include "host.h"
#include "printer.h"

#include "RUDaziziz.h"
#include "Rivlet/RVComponent.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace airprint {

class manager : public rivlet::component {
public:
    // The port of the DNS server of wide-area zones.
    static constexpr int dns_port = 53;

    manager();
    ~manager() override;

    // The process-wide manager, built on first use; never null.
    static rivlet::smart_ref<manager> instance();

    rivlet::status will_initialize(const std::vector<std::string>& arguments) override;
    rivlet::status did_initialize() override;
    void will_terminate() override;

    // True once the DNS server of wide-area zones serves its port; never cleared.
    bool dns_ready = false;

    // The process that serves the printers; it must outlive the manager's start and requests, or be
    // taken back with nullptr first. Without one every job is refused as an internal error, no logon
    // passes and the Bonjour service counts as running.
    void set_host(airprint::host* serving) { host_ = serving; }

    // Tells every publisher that the Bonjour service started or stopped.
    void bonjour_was_changed(bool running);

    // The printer of a service row; null when there is none.
    rivlet::smart_ref<airprint::printer> printer_for_service(std::int64_t service_oid) const;
    using rows_by_oid = std::unordered_map<std::int64_t, rivlet::smart_ref<tavrel::printer>>;
    // The service row as read for the change the publishers are being told of (each row is read once
    // per change, not once per reader); otherwise read now. Null when it is gone.
    rivlet::smart_ref<tavrel::printer> service_row(std::int64_t service_oid) const;
    // The printer of the lowest service oid whose resource path equals the path of uri_text (escapes
    // decoded), else whose alias path does; null when none does. A job URI names no printer. Found by index:
    // the cost does not grow with the number of printers.
    rivlet::smart_ref<airprint::printer> printer_for_uri(const std::string& uri_text) const;
    // What the DNS server serves, for the ready line.
    std::string dns_description() const;

    // The document formats every printer accepts, in the order clients are told them.
    const std::vector<std::string> formats{"application/pdf", "image/jpeg", "image/png", "image/urf"};

protected:
    // The IPP binding on the service's HTTP server: every POST of "application/ipp".
    virtual void bind_ipp();
    // Starts the DNS server on dns_port; false when it does not run.
    virtual bool start_dns_server();
    virtual void close_dns_connections();
    // The publisher of an "air" namespace row; null when it is not published here.
    virtual std::unique_ptr<publishing::nomspace> make_publisher(const tavrel::nomspace& row);

    void namespaces_changed(int kind, const std::list<unsigned long long>& oids);
    void services_changed(int kind, const std::list<unsigned long long>& oids);

    std::map<std::int64_t, std::unique_ptr<publishing::nomspace>> publishers;
    // One printer per service row, made when the row is inserted and refreshed when it changes.
    std::map<std::int64_t, rivlet::smart_ref<airprint::printer>> printers;

private:
    // The printers by resource path, by service oid; two rows may share a uuid, and the lowest oid
    // answers for both. Held here too, so that a request's lookup walks no tree of every printer.
    using path_index =
        std::unordered_map<std::string, std::map<std::int64_t, rivlet::smart_ref<airprint::printer>>>;
    path_index printers_by_path_;
    // The same by alias path (printer::alias_path): a row stored with upper-case uuid text is also
    // reached by the lower-case path of its printer-uuid.
    path_index printers_by_alias_;
    void index_printer(std::int64_t oid, const rivlet::smart_ref<airprint::printer>& made);
    void unindex_printer(std::int64_t oid, const airprint::printer& gone);

    // The rows of the change services_changed is handing out; null otherwise.
    const rows_by_oid* rows_at_hand_ = nullptr;

    std::shared_ptr<rivlet::cookie> namespace_observer_;
    std::shared_ptr<rivlet::cookie> service_observer_;
    airprint::host* host_ = nullptr;
    std::function<void()> end_bonjour_watch_;
};

} // namespace airprint
