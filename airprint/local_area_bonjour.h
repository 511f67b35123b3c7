// The publisher of the namespace "air://local.": one node per service it has heard of, each registering
// its printer with the computer's Bonjour service while the printer is selected and visible, and
// registering again when the Bonjour service drops or refuses the registration, or is not running.
// That the Bonjour daemon does not answer is said once, and that it answers again once; the
// registrations tried meanwhile say nothing at the usual levels.
#pragma once

#include "RUDaziziz.h"
#include "dns_sd_client.h"
#include "dns_sd_replies.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace airprint {

class manager;

class local_area_bonjour : public publishing::nomspace {
public:
    // The service every printer is registered as, with its subtype, in the domain, on the IPP port.
    static constexpr const char* registration_type = "_ipp._tcp,_universal";
    // The same printer over TLS on the same port, under the same instance name.
    static constexpr const char* secure_registration_type = "_ipps._tcp,_universal";
    static constexpr const char* domain = "local.";
    static constexpr std::uint16_t ipp_port = 9631;
    // Pauses before a registration that the Bonjour service dropped or refused, or could not take as it
    // was not running, is tried again, doubling from the first to the last while the attempts keep
    // failing.
    static constexpr std::uint64_t first_retry_ms = 1000;
    static constexpr std::uint64_t last_retry_ms = 60000;
    // How long the publisher, as it goes, waits for avahi-daemon to take its printers' withdrawals: long
    // enough for a few hundred, short enough not to hold up the service's end.
    static constexpr std::uint64_t withdraw_bound_ms = 5000;
    // The last number tried after name conflicts: "Name (2)" up to "Name (100)".
    static constexpr unsigned last_name_number = 100;

    class node : public std::enable_shared_from_this<node> {
    public:
        node(local_area_bonjour& publisher, std::int64_t namespace_oid, std::int64_t service_oid);
        // Withdraws the registration.
        virtual ~node();
        node(const node&) = delete;
        node& operator=(const node&) = delete;

        // Registers the printer unless it is registered: 0 on success or when registered already, the
        // DNS-SD status of the attempt, or kDNSServiceErr_BadState when it must not be advertised.
        int advertise();
        // Ends the registration, if any, and any pending retry.
        void withdraw();
        // Withdraws, and tries the registration again after the next pause of the back-off.
        void schedule_retry();
        // The back-off: the pause before the pending retry, or the last one while a retried
        // registration awaits its reply; 0 once one is established and after a withdrawal.
        std::uint64_t retry_delay() const { return retry_delay_; }

        std::int64_t namespace_oid;
        std::int64_t service_oid;
        DNSServiceRef registration = nullptr;
        // The printer's "_ipps" registration, made beside the "_ipp" one and ended with it; its
        // replies are not read (the "_ipp" one leads the name).
        DNSServiceRef secure_registration = nullptr;
        // The instance name registered last: the display name cut to an instance name, numbered after
        // a conflict, or the name the Bonjour service chose and reported.
        std::string name;

    private:
        static void DNSSD_API reply(DNSServiceRef reference, DNSServiceFlags flags, DNSServiceErrorType error,
                                    const char* name, const char* regtype, const char* domain, void* context);
        // (Re)registers the "_ipps" service under name; a failure is logged and leaves it unregistered.
        void register_secure(const std::string& record);
        static void DNSSD_API secure_reply(DNSServiceRef reference, DNSServiceFlags flags,
                                           DNSServiceErrorType error, const char* name, const char* regtype,
                                           const char* domain, void* context);
        // Reads the reply waiting on the registration's socket.
        void read_reply();
        // The registration is gone: drop it and try again after the back-off.
        void retry_later(int status);

        local_area_bonjour& publisher_;
        std::uint64_t watch_ = 0;
        // The display name the instance name was made from, and its conflict number.
        std::string base_name_;
        unsigned number_ = 1;
        // A pending retry runs only while its generation is current; withdraw moves it on.
        std::uint64_t retry_generation_ = 0;
        std::uint64_t retry_delay_ = 0;
        bool replied_ = false;
        DNSServiceErrorType reply_status_ = kDNSServiceErr_NoError;
        std::string reply_name_;
        // The publisher's number of the registration held or last made.
        std::uint64_t made_number_ = 0;
    };

    // Publishes the printers of owner, the manager that made it, through library.
    local_area_bonjour(const tavrel::nomspace& row, const manager& owner,
                       dns_sd::library& library = dns_sd::library::instance());
    ~local_area_bonjour() override;

    void service_was_updated(std::int64_t service_oid) override;
    void service_was_deleted(std::int64_t service_oid) override;
    // Reads the namespace row again; withdraws the printers no longer selected and registers the
    // selected ones not registered, leaving the registered ones alone.
    void namespace_was_updated() override;
    void mdnsresponder_was_changed(bool running) override;

    std::unordered_map<std::int64_t, std::shared_ptr<node>> nodes;

protected:
    // The TXT record of the service's shared printer; false when the manager has no such printer.
    virtual bool printer_txt_record(std::int64_t service_oid, std::string& record) const;

private:
    // Whether the namespace row as last read selects the service.
    bool selects(std::int64_t service_oid) const;
    // What the outcome of registration number says of the Bonjour daemon (answered: it took the
    // registration; otherwise none answered); said when that is news.
    void daemon_answered(std::uint64_t number, bool answered);

    const manager& manager_;
    // The namespace row, read when the publisher is made and again when the row changes, never per
    // printer: its list of services grows with them.
    rivlet::smart_ref<tavrel::nomspace> space_;
    dns_sd::library& library_;
    dns_sd::reply_reader replies_;
    // Registrations made so far, which numbers each. An outcome of one made before the one whose outcome
    // last changed what is known of the daemon is older news (replies are read printer by printer,
    // not in the order the daemon gave them) and changes nothing.
    std::uint64_t registrations_made_ = 0;
    std::uint64_t news_from_ = 0;
    bool daemon_missing_ = false;
};

} // namespace airprint
