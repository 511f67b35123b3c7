// The DNS-SD client library of the computer's Bonjour service, loaded by name when the service starts,
// and the form of the instance names it registers. Each entry point is looked up by name on its first
// use; without the library the calls answer as they would with no Bonjour service running.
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

    // kDNSServiceErr_ServiceNotRunning without the library or the entry point.
    DNSServiceErrorType DNSServiceRegister(DNSServiceRef* reference, DNSServiceFlags flags,
                                           std::uint32_t interface, const char* name, const char* regtype,
                                           const char* domain, const char* host, std::uint16_t port,
                                           std::uint16_t txt_length, const void* txt_record,
                                           DNSServiceRegisterReply callback, void* context);
    // Nothing without the entry point.
    void DNSServiceRefDeallocate(DNSServiceRef reference);
    // -1 without the entry point.
    int DNSServiceRefSockFD(DNSServiceRef reference);
    // Reads one reply and runs its callback; blocks until one has come, so call it only when the
    // reference's socket is readable. kDNSServiceErr_ServiceNotRunning without the entry point.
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

private:
    struct entry_point {
        const char* name;
        void* address = nullptr;
        bool looked_up = false;
    };
    // The entry point's address, looked up on first use; null when the library or the name is missing.
    void* resolve(entry_point& entry);

    void* handle_ = nullptr;
    std::mutex lookups_;
    entry_point register_{"DNSServiceRegister"};
    entry_point deallocate_{"DNSServiceRefDeallocate"};
    entry_point sock_fd_{"DNSServiceRefSockFD"};
    entry_point process_result_{"DNSServiceProcessResult"};
    entry_point txt_create_{"TXTRecordCreate"};
    entry_point txt_set_value_{"TXTRecordSetValue"};
    entry_point txt_get_length_{"TXTRecordGetLength"};
    entry_point txt_deallocate_{"TXTRecordDeallocate"};
};

} // namespace dns_sd
} // namespace airprint
