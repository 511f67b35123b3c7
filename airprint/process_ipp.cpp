// The checks every IPP request passes before its operation (version, request id, group order,
// charset, language, target printer), the credentials of secure printers, and the dispatch table.
#include "request.h"

#include "airprint.h"
#include "print_job.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVTLS.h"
#include "winapi/logon.h"
#include <chrono>

#include <cstdarg>
#include <cstring>
#include <strings.h>

namespace airprint {

namespace {

struct operation_entry {
    ipp_op_t id;
    const char* name;
    void (request::*handler)(const request::respond_function&);
    // Secure printers take the operation only with a user name and a password.
    bool needs_credentials;
    // Secure printers take the operation only when the password passes the logon check, proven before
    // the operation stores or starts anything.
    bool needs_logon;
};

constexpr operation_entry operations[] = {
    {IPP_OP_PRINT_JOB, "print-job", &request::print_job, true, true},
    {IPP_OP_VALIDATE_JOB, "validate-job", &request::validate_job, false, false},
    {IPP_OP_CANCEL_JOB, "cancel-job", &request::cancel_job, true, true},
    {IPP_OP_GET_JOB_ATTRIBUTES, "get-job-attributes", &request::get_job_attributes, false, false},
    {IPP_OP_GET_JOBS, "get-jobs", &request::get_jobs, false, false},
    {IPP_OP_GET_PRINTER_ATTRIBUTES, "get-printer-attributes", &request::get_printer_attributes, false, false},
};

const char* const supported_charsets[] = {"us-ascii", "utf-8"};

ipp_tag_t value_tag(ipp_attribute_t* attribute) {
    return static_cast<ipp_tag_t>(ippGetValueTag(attribute) & IPP_TAG_CUPS_MASK);
}

// True for an attribute of that name and value tag; a nameless one (a separator) is none.
bool is_attribute(ipp_attribute_t* attribute, const char* name, ipp_tag_t tag) {
    if (attribute == nullptr)
        return false;
    const char* own = ippGetName(attribute);
    return own != nullptr && std::strcmp(own, name) == 0 && value_tag(attribute) == tag;
}

} // namespace

void request::answer(const respond_function& respond, ipp_status_t status, bool close, const char* format,
                     ...) const {
    va_list arguments;
    va_start(arguments, format);
    const rivlet::smart_ref<response> reply = status_response(status, format, arguments);
    va_end(arguments);
    if (reply && close) {
        reply->keep_alive = false;
        reply->remove_header("Keep-Alive");
        reply->set_header("Connection", "close");
    }
    respond(reply, close);
}

void request::challenge(const respond_function& respond) const {
    const rivlet::smart_ref<response> reply = http_status_response(401);
    reply->set_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
    reply->set_header("Content-Length", 0);
    respond(reply, true);
}

bool request::over_tls() const {
    const rivlet::smart_ref<rivlet::source> stream = connection_ ? connection_->stream() : nullptr;
    for (rivlet::source::adapter* link = stream ? stream->head() : nullptr; link != nullptr;
         link = link->next) {
        const auto* tls = dynamic_cast<const rivlet::tls_adapter*>(link);
        if (tls != nullptr && tls->mode() == rivlet::tls_adapter::server)
            return true;
    }
    return false;
}

void request::require_tls(const respond_function& respond) const {
    const rivlet::smart_ref<tavrel::printer> row = printer->find_service();
    RV_LOG(rivlet::log::info, "secure printer '%s' takes credentials only over TLS",
           row ? row->name.c_str() : "");
    const rivlet::smart_ref<response> reply = http_status_response(426);
    reply->set_header("Connection", "Upgrade");
    reply->set_header("Upgrade", "TLS/1.2, HTTP/1.1");
    reply->set_header("Content-Length", 0);
    respond(reply, false);
}

bool request::is_secure() const {
    const rivlet::smart_ref<tavrel::printer> row = printer ? printer->find_service() : nullptr;
    return row && row->secure;
}

bool request::has_credentials(const respond_function& respond) const {
    if (!is_secure() || (!user.empty() && !password.empty()))
        return true;
    const rivlet::smart_ref<tavrel::printer> row = printer->find_service();
    RV_LOG(rivlet::log::error, "username/password not specified for secure printer '%s'",
           row ? row->name.c_str() : "");
    challenge(respond);
    return false;
}

bool request::logon_passes_or_challenge(const respond_function& respond) const {
    if (logon_passed_)
        return true;
    challenge(respond);
    return false;
}

void request::after_logon(const respond_function& respond,
                          void (request::*operation)(const respond_function&)) {
    const auto started = std::chrono::steady_clock::now();
    const rivlet::smart_ref<request> self(this);
    const rivlet::smart_ref<rivlet::http::connection> from = connection_;
    const auto refuse = [self, respond, from, started] {
        const rivlet::smart_ref<tavrel::printer> row = self->printer->find_service();
        RV_LOG(rivlet::log::error, "the logon of '%s' for secure printer '%s' failed", self->user.c_str(),
               row ? row->name.c_str() : "");
        const rivlet::smart_ref<response> reply = self->http_status_response(401);
        reply->set_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
        reply->set_header("Content-Length", 0);
        rivlet::runloop::instance()->dispatch_after(winapi::logon_refusal_wait_ms(started),
                                                    [respond, reply, from](void*) {
                                                        respond(reply, true);
                                                        if (from)
                                                            from->release_reading();
                                                    });
    };
    if (from)
        from->hold_reading();
    if (host_ == nullptr)
        return refuse();
    host_->check_logon(user, password, from ? from->peer() : nullptr,
                       [self, respond, from, operation, refuse](bool passed) {
                           if (!passed)
                               return refuse();
                           self->logon_passed_ = true;
                           ((*self).*operation)(respond);
                           if (from)
                               from->release_reading();
                       });
}

std::string request::client_host() const {
    return airprint::printer::client_host(host);
}

void request::process_ipp(const respond_function& respond) {
    // Kept as a number: an operation id from the wire may lie outside the enumeration.
    const int operation = static_cast<int>(ippGetOperation(message_));
    RV_LOG(rivlet::log::debug, "operation id = %d", operation);

    int minor = 0;
    const int major = ippGetVersion(message_, &minor);
    if (major != 1 && major != 2)
        return answer(respond, IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED, true,
                      "Bad request version number %d.%d.", major, minor);
    const int request_id = ippGetRequestId(message_);
    if (request_id <= 0)
        return answer(respond, IPP_STATUS_ERROR_BAD_REQUEST, true, "Bad request-id %d.", request_id);
    ipp_attribute_t* first = ippFirstAttribute(message_);
    if (first == nullptr)
        return answer(respond, IPP_STATUS_ERROR_BAD_REQUEST, true, "No attributes in request.");

    ipp_tag_t previous = IPP_TAG_ZERO;
    for (ipp_attribute_t* attribute = first; attribute != nullptr; attribute = ippNextAttribute(message_)) {
        const ipp_tag_t group = ippGetGroupTag(attribute);
        if (group < previous && group != IPP_TAG_ZERO)
            return answer(respond, IPP_STATUS_ERROR_BAD_REQUEST, true,
                          "Attribute groups are out of order (%x < %x).", group, previous);
        previous = group;
    }

    ipp_attribute_t* charset = nullptr;
    ipp_attribute_t* language = nullptr;
    first = ippFirstAttribute(message_);
    if (is_attribute(first, "attributes-charset", IPP_TAG_CHARSET)) {
        const char* value = ippGetString(first, 0, nullptr);
        bool supported = false;
        for (const char* name : supported_charsets)
            supported = supported || (value != nullptr && strcasecmp(value, name) == 0);
        if (!supported)
            return answer(respond, IPP_STATUS_ERROR_BAD_REQUEST, true, "Unsupported character set \"%s\".",
                          value != nullptr ? value : "");
        charset = first;
        ipp_attribute_t* second = ippNextAttribute(message_);
        if (is_attribute(second, "attributes-natural-language", IPP_TAG_LANGUAGE))
            language = second;
    }
    ipp_attribute_t* uri = ippFindAttribute(message_, "printer-uri", IPP_TAG_URI);
    if (uri == nullptr)
        uri = ippFindAttribute(message_, "job-uri", IPP_TAG_URI);
    const char* uri_text = uri != nullptr ? ippGetString(uri, 0, nullptr) : nullptr;
    if (charset == nullptr || language == nullptr || uri_text == nullptr)
        return answer(respond, IPP_STATUS_ERROR_BAD_REQUEST, false, "Missing required attributes.");

    // A job URI is its printer's URI, "/" and the job id.
    const bool names_job = std::strcmp(ippGetName(uri), "job-uri") == 0;
    std::string printer_text = uri_text;
    if (names_job) {
        const std::size_t slash = printer_text.rfind('/');
        printer_text = slash == std::string::npos ? std::string() : printer_text.substr(0, slash);
    }
    printer = printer_text.empty() ? nullptr : manager::instance()->printer_for_uri(printer_text);
    if (!printer) {
        RV_LOG(rivlet::log::debug, "couldn't find %s", uri_text);
        return answer(respond, IPP_STATUS_ERROR_NOT_FOUND, true, "%s %s not found.", ippGetName(uri),
                      uri_text);
    }

    for (const operation_entry& entry : operations) {
        if (static_cast<int>(entry.id) != operation)
            continue;
        RV_LOG(rivlet::log::debug, "%s", entry.name);
        // Credentials sent in the clear could be read on the way: they are neither asked for nor
        // checked there, whatever the request carries.
        const bool takes_credentials = entry.needs_credentials || entry.id == IPP_OP_VALIDATE_JOB;
        if (takes_credentials && is_secure() && !over_tls())
            return require_tls(respond);
        if (entry.needs_credentials && !has_credentials(respond))
            return;
        if (entry.id == IPP_OP_VALIDATE_JOB && is_secure()) {
            if (user.empty() || password.empty()) {
                has_credentials(respond);
                return;
            }
            return after_logon(respond, &request::validate_credentials);
        }
        if (entry.needs_logon && is_secure())
            return after_logon(respond, entry.handler);
        return (this->*entry.handler)(respond);
    }
    answer(respond, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, false, "Operation not supported.");
}

void request::print_job(const respond_function& respond) {
    airprint::print_job(rivlet::smart_ref<request>(this), printer, respond);
}

void request::validate_job(const respond_function& respond) {
    airprint::validate_job(rivlet::smart_ref<request>(this), printer, respond);
}

void request::validate_credentials(const respond_function& respond) {
    airprint::validate_job_preflight(rivlet::smart_ref<request>(this), printer, respond);
}

} // namespace airprint
