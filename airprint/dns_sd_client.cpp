// The DNS-SD client library loaded by name, its entry points looked up on first use, and the cut of
// display names into instance names.
#include "dns_sd_client.h"

#include "Rivlet/RVLog.h"

#include <cstdlib>
#include <dlfcn.h>

namespace airprint {
namespace dns_sd {

namespace {

// text cut to at most limit bytes, backing off to the start of a UTF-8 sequence it would split.
std::string cut_utf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string instance_name(const std::string& text) {
    return cut_utf8(text, max_instance_name);
}

std::string numbered_name(const std::string& base, unsigned number) {
    if (number <= 1)
        return instance_name(base);
    const std::string suffix = " (" + std::to_string(number) + ")";
    return cut_utf8(base, max_instance_name - suffix.size()) + suffix;
}

library::library(const char* file_name) {
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    handle_ = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        RV_LOG(rivlet::log::warning, "unable to load %s: %s", file_name, ::dlerror());
}

library::~library() {
    if (handle_)
        ::dlclose(handle_);
}

library& library::instance() {
    // Kept loaded until the process ends: publishers that static destruction tears down still withdraw
    // their registrations through it.
    static library* const process_library = new library(library_name);
    return *process_library;
}

void* library::resolve(entry_point& entry) {
    const std::lock_guard<std::mutex> hold(lookups_);
    if (!entry.looked_up) {
        entry.looked_up = true;
        if (handle_)
            entry.address = ::dlsym(handle_, entry.name);
        if (handle_ && !entry.address)
            RV_LOG(rivlet::log::warning, "the DNS-SD library has no %s", entry.name);
    }
    return entry.address;
}

DNSServiceErrorType library::DNSServiceRegister(DNSServiceRef* reference, DNSServiceFlags flags,
                                                std::uint32_t interface, const char* name,
                                                const char* regtype, const char* domain, const char* host,
                                                std::uint16_t port, std::uint16_t txt_length,
                                                const void* txt_record, DNSServiceRegisterReply callback,
                                                void* context) {
    using function = decltype(&::DNSServiceRegister);
    const auto call = reinterpret_cast<function>(resolve(register_));
    if (!call)
        return kDNSServiceErr_ServiceNotRunning;
    return call(reference, flags, interface, name, regtype, domain, host, port, txt_length, txt_record,
                callback, context);
}

void library::DNSServiceRefDeallocate(DNSServiceRef reference) {
    using function = decltype(&::DNSServiceRefDeallocate);
    if (const auto call = reinterpret_cast<function>(resolve(deallocate_)))
        call(reference);
}

int library::DNSServiceRefSockFD(DNSServiceRef reference) {
    using function = decltype(&::DNSServiceRefSockFD);
    const auto call = reinterpret_cast<function>(resolve(sock_fd_));
    return call ? call(reference) : -1;
}

DNSServiceErrorType library::DNSServiceProcessResult(DNSServiceRef reference) {
    using function = decltype(&::DNSServiceProcessResult);
    const auto call = reinterpret_cast<function>(resolve(process_result_));
    return call ? call(reference) : kDNSServiceErr_ServiceNotRunning;
}

void library::TXTRecordCreate(TXTRecordRef* record, std::uint16_t buffer_length, void* buffer) {
    using function = decltype(&::TXTRecordCreate);
    if (const auto call = reinterpret_cast<function>(resolve(txt_create_)))
        call(record, buffer_length, buffer);
}

DNSServiceErrorType library::TXTRecordSetValue(TXTRecordRef* record, const char* key,
                                               std::uint8_t value_length, const void* value) {
    using function = decltype(&::TXTRecordSetValue);
    const auto call = reinterpret_cast<function>(resolve(txt_set_value_));
    return call ? call(record, key, value_length, value) : kDNSServiceErr_ServiceNotRunning;
}

std::uint16_t library::TXTRecordGetLength(const TXTRecordRef* record) {
    using function = decltype(&::TXTRecordGetLength);
    const auto call = reinterpret_cast<function>(resolve(txt_get_length_));
    return call ? call(record) : 0;
}

void library::TXTRecordDeallocate(TXTRecordRef* record) {
    using function = decltype(&::TXTRecordDeallocate);
    if (const auto call = reinterpret_cast<function>(resolve(txt_deallocate_)))
        call(record);
}

} // namespace dns_sd
} // namespace airprint
