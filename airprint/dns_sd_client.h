// The DNS-SD interface to the computer's Bonjour service and the form of the instance names it
// registers. Registrations go over avahi-client, one client for up to 512 of them (Avahi's DNS-SD
// compatibility library would open a D-Bus connection and a thread for each, and the bus stops a user at
// 256 connections; avahi-daemon gives one client at most 1024 objects). Every call to avahi-daemon waits
// for its answer, so they are made on a thread of their own: a registration is queued and published
// there, and its replies come back to the caller's thread. The TXT record calls are the compatibility
// library's, loaded by name, each entry point looked up on its first use; without that library every
// call answers as it would with no Bonjour service running.
#pragma once

#include <dns_sd.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace airprint {

// Missing from Avahi's header, which knows no daemon-less state.
constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;

namespace dns_sd {

// The library's file name (Avahi's compatibility library).
constexpr const char* library_name = "libdns_sd.so.1";

// An instance name is one DNS label: at most this many bytes.
constexpr std::size_t max_instance_name = 63;

// text cut to max_instance_name bytes, never inside a UTF-8 sequence.
std::string instance_name(const std::string& text);
// The name Bonjour gives an instance whose name is taken: "Name (2)", "Name (3)" ...; number 1 gives
// the name alone. The result is an instance name, so the base is cut to leave room for the number.
std::string numbered_name(const std::string& base, unsigned number);

class library {
public:
    // Loads the named library; AVAHI_COMPAT_NOWARN is set first, or the library warns on standard error
    // on its first call that it is not Apple's.
    explicit library(const char* file_name);
    ~library();
    library(const library&) = delete;
    library& operator=(const library&) = delete;

    // The process's library, loaded on the first call and never unloaded.
    static library& instance();

    bool loaded() const { return handle_ != nullptr; }

    // Queues a registration over a shared client, made on first use, when the others are full, and
    // again after avahi-daemon dropped them; returns without waiting for the daemon.
    // kDNSServiceErr_ServiceNotRunning without the library, kDNSServiceErr_BadParam for what the daemon
    // would refuse, kDNSServiceErr_NameConflict when another registration of this object holds the name
    // with another port or TXT record (one with the same is taken, as avahi-daemon takes it).
    // Its replies: kDNSServiceErr_NoError once published, under Avahi's next alternative when another
    // host holds the name; kDNSServiceErr_NameConflict when another program of this computer holds it;
    // kDNSServiceErr_Unknown when avahi-daemon does not answer or drops it.
    DNSServiceErrorType DNSServiceRegister(DNSServiceRef* reference, DNSServiceFlags flags,
                                           std::uint32_t interface, const char* name, const char* regtype,
                                           const char* domain, const char* host, std::uint16_t port,
                                           std::uint16_t txt_length, const void* txt_record,
                                           DNSServiceRegisterReply callback, void* context);
    // Ends the registration; no reply of it is delivered afterwards. Its name is free at once; its
    // records go after every registration queued before it.
    void DNSServiceRefDeallocate(DNSServiceRef reference);
    // A descriptor readable while replies of the registration wait, made on the first call; -1 for
    // null or when none can be made.
    int DNSServiceRefSockFD(DNSServiceRef reference);
    // Takes one waiting reply and runs its callback on the calling thread; call it only when the
    // reference's descriptor is readable. kDNSServiceErr_ServiceNotRunning without the library.
    DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef reference);
    // Nothing without the entry point.
    void TXTRecordCreate(TXTRecordRef* record, std::uint16_t buffer_length, void* buffer);
    // kDNSServiceErr_ServiceNotRunning without the entry point.
    DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* record, const char* key, std::uint8_t value_length,
                                          const void* value);
    // 0 without the entry point.
    std::uint16_t TXTRecordGetLength(const TXTRecordRef* record);
    // Avahi's TXTRecordCreate allocates even with the caller's buffer: every record made is released
    // with this. Nothing without the entry point.
    void TXTRecordDeallocate(TXTRecordRef* record);

    // How many avahi-daemon clients this object has made: one per 512 registrations at a time, and
    // again after the daemon dropped them.
    unsigned clients_made() const;
    // How many registrations and ends are queued and not yet taken to avahi-daemon.
    std::size_t waiting() const;
    // Waits until avahi-daemon has taken everything queued, at most bound_ms; false when it has not.
    bool settle(std::uint64_t bound_ms);

private:
    struct connection;
    struct client_slot;
    struct registration;

    struct entry_point {
        const char* name;
        void* address = nullptr;
        bool looked_up = false;
    };
    // The entry point's address, looked up on first use; null when the library or the name is missing.
    void* resolve(entry_point& entry);

    void* handle_ = nullptr;
    std::mutex lookups_;
    // Made on the first registration; owns the thread that talks to avahi-daemon.
    connection* connection_ = nullptr;
    entry_point txt_create_{"TXTRecordCreate"};
    entry_point txt_set_value_{"TXTRecordSetValue"};
    entry_point txt_get_length_{"TXTRecordGetLength"};
    entry_point txt_deallocate_{"TXTRecordDeallocate"};
};

} // namespace dns_sd
} // namespace airprint
