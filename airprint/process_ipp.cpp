// The checks every IPP request passes before its operation (version, request id, group order,
// charset, language, target printer), the credentials of secure printers, and the dispatch table.
#include "request.h"

#include "airprint.h"
#include "print_job.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVTLS.h"
#include "winapi/logon.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// How the checks refuse a request.
struct refusal {
    ipp_status_t status;
    bool close;
    std::string message;
};

std::optional<refusal> refuse_with(ipp_status_t status, bool close, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

std::optional<refusal> refuse_with(ipp_status_t status, bool close, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return refusal{status, close, std::move(text)};
}

// The request's "printer-uri", or failing that its "job-uri"; null for neither.
ipp_attribute_t* target_uri(ipp_t* message) {
    ipp_attribute_t* uri = ippFindAttribute(message, "printer-uri", IPP_TAG_URI);
    return uri != nullptr ? uri : ippFindAttribute(message, "job-uri", IPP_TAG_URI);
}

// The printer that a printer-uri, or with is_job_uri a job-uri, names; null for none.
rivlet::smart_ref<airprint::printer> named_printer(std::string_view uri_text, bool is_job_uri) {
    // A job URI is its printer's URI, "/" and the job id.
    std::string printer_text(uri_text);
    if (is_job_uri) {
        const std::size_t slash = printer_text.rfind('/');
        printer_text = slash == std::string::npos ? std::string() : printer_text.substr(0, slash);
    }
    return printer_text.empty() ? nullptr : manager::instance()->printer_for_uri(printer_text);
}

// The printer that uri names; null for none.
rivlet::smart_ref<airprint::printer> named_printer(ipp_attribute_t* uri) {
    const char* uri_text = uri != nullptr ? ippGetString(uri, 0, nullptr) : nullptr;
    if (uri_text == nullptr)
        return nullptr;
    return named_printer(uri_text, std::strcmp(ippGetName(uri), "job-uri") == 0);
}

// Why a name or text value cannot be taken, as cupsd refuses it (PWG 5100.14 section 8.1, RFC 8011
// section 5.1.2): a control character (a text may hold tabs and line ends) or bytes that are no UTF-8;
// null when it can.
const char* text_fault(std::string_view value, bool takes_line_ends) {
    for (std::size_t at = 0; at < value.size();) {
        const rivlet::utf8_character next = rivlet::utf8_at(value, at);
        if (next.length == 0)
            return "bad UTF-8 sequence";
        const bool line_end = next.code == '\t' || next.code == '\n' || next.code == '\r';
        if (rivlet::is_control_character(next.code) && !(takes_line_ends && line_end))
            return "control character";
        at += next.length;
    }
    return nullptr;
}

// The refusal of the first name or text value of message, the members of its collections included,
// that cannot be taken; none when every one can. Its message names the attribute.
std::optional<refusal> refuse_bad_text(ipp_t* message) {
    for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
         attribute = ippNextAttribute(message)) {
        const ipp_tag_t tag = value_tag(attribute);
        const bool is_name = tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG;
        const bool is_text = tag == IPP_TAG_TEXT || tag == IPP_TAG_TEXTLANG;
        for (int index = 0; index < ippGetCount(attribute); ++index) {
            if (tag == IPP_TAG_BEGIN_COLLECTION) {
                if (std::optional<refusal> inner = refuse_bad_text(ippGetCollection(attribute, index)))
                    return inner;
                continue;
            }
            if (!is_name && !is_text)
                break;
            const char* language = nullptr;
            const char* value = ippGetString(attribute, index, &language);
            const char* fault = text_fault(value != nullptr ? value : "", is_text);
            if (fault == nullptr && language != nullptr)
                fault = text_fault(language, false);
            if (fault == nullptr)
                continue;
            const char* name = ippGetName(attribute);
            return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, false, "\"%s\": Bad %s value - %s.",
                               rivlet::log_text(name != nullptr ? name : "").c_str(),
                               is_name ? "name" : "text", fault);
        }
    }
    return std::nullopt;
}

// Runs the checks every request passes, in their order, and sets its target printer; the refusal of
// the first that fails, or none.
std::optional<refusal> check_message(request& checked) {
    ipp_t* const message = checked.message();
    int minor = 0;
    const int major = ippGetVersion(message, &minor);
    if (major != 1 && major != 2)
        return refuse_with(IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED, true, "Bad request version number %d.%d.",
                           major, minor);
    const int request_id = ippGetRequestId(message);
    if (request_id <= 0)
        return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, true, "Bad request-id %d.", request_id);
    ipp_attribute_t* first = ippFirstAttribute(message);
    if (first == nullptr)
        return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, true, "No attributes in request.");

    ipp_tag_t previous = IPP_TAG_ZERO;
    for (ipp_attribute_t* attribute = first; attribute != nullptr; attribute = ippNextAttribute(message)) {
        const ipp_tag_t group = ippGetGroupTag(attribute);
        if (group < previous && group != IPP_TAG_ZERO)
            return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, true,
                               "Attribute groups are out of order (%x < %x).", group, previous);
        previous = group;
    }

    ipp_attribute_t* charset = nullptr;
    ipp_attribute_t* language = nullptr;
    first = ippFirstAttribute(message);
    if (is_attribute(first, "attributes-charset", IPP_TAG_CHARSET)) {
        const char* value = ippGetString(first, 0, nullptr);
        bool supported = false;
        for (const char* name : supported_charsets)
            supported = supported || (value != nullptr && strcasecmp(value, name) == 0);
        if (!supported)
            return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, true, "Unsupported character set \"%s\".",
                               value != nullptr ? value : "");
        charset = first;
        ipp_attribute_t* second = ippNextAttribute(message);
        if (is_attribute(second, "attributes-natural-language", IPP_TAG_LANGUAGE))
            language = second;
    }
    ipp_attribute_t* uri = target_uri(message);
    const char* uri_text = uri != nullptr ? ippGetString(uri, 0, nullptr) : nullptr;
    if (charset == nullptr || language == nullptr || uri_text == nullptr)
        return refuse_with(IPP_STATUS_ERROR_BAD_REQUEST, false, "Missing required attributes.");
    if (std::optional<refusal> bad = refuse_bad_text(message))
        return bad;
    checked.printer = named_printer(uri);
    if (!checked.printer) {
        RV_LOG(rivlet::log::debug, "couldn't find %s", rivlet::log_text(uri_text).c_str());
        return refuse_with(IPP_STATUS_ERROR_NOT_FOUND, true, "%s %s not found.", ippGetName(uri),
                           rivlet::log_text(uri_text).c_str());
    }
    return std::nullopt;
}

// The operation's row of the table; null for an operation not supported.
const operation_entry* find_operation(int id) {
    for (const operation_entry& entry : operations)
        if (static_cast<int>(entry.id) == id)
            return &entry;
    return nullptr;
}

// True when a secure printer takes the operation only once the logon passed: those that need it, and
// Validate-Job, whose preflight proves the credentials.
bool takes_logon(const operation_entry& entry) {
    return entry.needs_logon || entry.id == IPP_OP_VALIDATE_JOB;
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

namespace {

// HTTP 401 with the Basic challenge of secure printers.
rivlet::smart_ref<response> basic_challenge(const request& refused) {
    const rivlet::smart_ref<response> reply = refused.http_status_response(401);
    reply->set_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
    reply->set_header("Content-Length", 0);
    return reply;
}

} // namespace

void request::challenge(const respond_function& respond) const {
    respond(basic_challenge(*this), true);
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
           rivlet::log_text(row ? row->name : "").c_str());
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
           rivlet::log_text(row ? row->name : "").c_str());
    challenge(respond);
    return false;
}

bool request::logon_passes_or_challenge(const respond_function& respond) const {
    if (logon_ == logon::passed)
        return true;
    challenge(respond);
    return false;
}

namespace {

// Answers a refused logon with the Basic challenge once the refusal schedule allows, then lets the
// connection that the check held read on.
void challenge_on_schedule(const request& refused, const request::respond_function& respond,
                           const rivlet::smart_ref<rivlet::http::connection>& from,
                           std::chrono::steady_clock::time_point started) {
    const rivlet::smart_ref<response> reply = basic_challenge(refused);
    rivlet::runloop::instance()->dispatch_after(winapi::logon_refusal_wait_ms(started),
                                                [respond, reply, from](void*) {
                                                    respond(reply, true);
                                                    if (from)
                                                        from->release_reading();
                                                });
}

// A logon check that was not made (too many under way) is no refusal: server-error-busy at once, for the
// client to try again with the same credentials. The connection reads on, or closes with close.
void answer_logon_busy(const request& waiting, const request::respond_function& respond,
                       const rivlet::smart_ref<rivlet::http::connection>& from, bool close) {
    waiting.answer(respond, IPP_STATUS_ERROR_BUSY, close, "Too many logons under way; try again later.");
    if (from)
        from->release_reading();
}

void log_refusal(const request& refused) {
    const rivlet::smart_ref<tavrel::printer> row =
        refused.printer ? refused.printer->find_service() : nullptr;
    RV_LOG(rivlet::log::error, "the logon of '%s' for secure printer '%s' failed",
           rivlet::log_text(refused.user).c_str(), rivlet::log_text(row ? row->name : "").c_str());
}

} // namespace

void request::after_logon(const respond_function& respond,
                          void (request::*operation)(const respond_function&)) {
    // Proven at intake already: one check a request.
    if (logon_ == logon::passed)
        return (this->*operation)(respond);
    const auto started = std::chrono::steady_clock::now();
    const rivlet::smart_ref<request> self(this);
    const rivlet::smart_ref<rivlet::http::connection> from = connection_;
    const auto refuse = [self, respond, from, started] {
        self->logon_ = logon::refused;
        log_refusal(*self);
        // The challenge carries nothing of the message.
        self->drop_message();
        challenge_on_schedule(*self, respond, from, started);
    };
    if (from)
        from->hold_reading();
    logon_ = logon::checking;
    // The check, and a refusal's schedule, may take long: the message waits out of the pool.
    set_aside_message();
    if (host_ == nullptr)
        return refuse();
    host_->check_logon(user, password, from ? from->peer() : nullptr,
                       [self, respond, from, operation, refuse](logon_result result) {
                           if (result == logon_result::busy) {
                               self->logon_ = logon::busy;
                               self->drop_message();
                               return answer_logon_busy(*self, respond, from, false);
                           }
                           if (result != logon_result::passed)
                               return refuse();
                           self->logon_ = logon::passed;
                           if (self->restore_message(respond))
                               self->run_with_storage(respond, operation, 0);
                           if (from)
                               from->release_reading();
                       });
}

bool request::checks_logon_first(int operation, std::string_view printer_uri, std::string_view job_uri) {
    // Every operation but Get-Printer-Attributes checks the credentials that come over TLS.
    const operation_entry* entry = find_operation(operation);
    if (entry == nullptr || entry->id == IPP_OP_GET_PRINTER_ATTRIBUTES || logon_ != logon::unchecked ||
        user.empty() || password.empty() || !over_tls())
        return false;
    const rivlet::smart_ref<airprint::printer> named =
        printer_uri.empty() ? named_printer(job_uri, true) : named_printer(printer_uri, false);
    const rivlet::smart_ref<tavrel::printer> row = named ? named->find_service() : nullptr;
    if (!row || !row->secure)
        return false;
    // Named in what the refusal logs; the checks at the message's end find it again.
    printer = named;
    return true;
}

void request::screen_document(const respond_function& respond) {
    if (logon_first_)
        return start_intake_logon(respond);
    const operation_entry* entry = find_operation(static_cast<int>(ippGetOperation(message_)));
    if (entry == nullptr || !takes_logon(*entry) || logon_ != logon::unchecked)
        return;
    const rivlet::smart_ref<airprint::printer> named = named_printer(target_uri(message_));
    const rivlet::smart_ref<tavrel::printer> row = named ? named->find_service() : nullptr;
    if (!row || !row->secure)
        return;
    // The checks that the message's end runs again: a request they refuse never reaches a logon.
    if (check_message(*this) || !over_tls() || user.empty() || password.empty()) {
        intake_ = intake::dropped;
        return;
    }
    start_intake_logon(respond);
}

void request::start_intake_logon(const respond_function& respond) {
    intake_ = intake::held;
    logon_ = logon::checking;
    set_aside_message();
    const auto started = std::chrono::steady_clock::now();
    const rivlet::smart_ref<request> self(this);
    const rivlet::smart_ref<rivlet::http::connection> from = connection_;
    // What this read still delivers is held; nothing further is read until the check has ended.
    from->hold_reading();
    if (host_ == nullptr) {
        rivlet::runloop::instance()->dispatch([self, respond, from, started] {
            self->intake_logon_was_checked(logon_result::refused, respond, from, started);
        });
        return;
    }
    host_->check_logon(user, password, from->peer(), [self, respond, from, started](logon_result result) {
        self->intake_logon_was_checked(result, respond, from, started);
    });
}

void request::intake_logon_was_checked(logon_result result, const respond_function& respond,
                                       const rivlet::smart_ref<rivlet::http::connection>& from,
                                       std::chrono::steady_clock::time_point started) {
    // Gone, or refused already (too large): nobody is answered and nothing is kept.
    const bool waited_for = connection_ && (state_ != reader::done || end_respond_);
    const bool passed = result == logon_result::passed;
    logon_ = passed ? logon::passed : result == logon_result::busy ? logon::busy : logon::refused;
    if (!passed || !waited_for) {
        // A busy answer leaves the connection open only once the whole message has come.
        const bool document_to_come = state_ != reader::done;
        intake_ = intake::dropped;
        held_document_ = std::string();
        end_respond_ = nullptr;
        // Nothing is processed after this: the answer is the challenge, or busy, alone.
        drop_message();
        if (logon_ == logon::refused)
            log_refusal(*this);
        if (logon_ == logon::refused && waited_for)
            return challenge_on_schedule(*this, respond, from, started);
        if (logon_ == logon::busy && waited_for)
            return answer_logon_busy(*this, respond, from, document_to_come);
        from->release_reading();
        return;
    }
    intake_ = intake::spooled;
    write_spool(held_document_.data(), held_document_.size());
    held_document_ = std::string();
    if (end_respond_) {
        const respond_function ended = std::move(end_respond_);
        end_respond_ = nullptr;
        finish_message(ended);
    }
    from->release_reading();
}

std::string request::client_host() const {
    return airprint::printer::client_host(host);
}

void request::process_ipp(const respond_function& respond) {
    run_with_storage(respond, &request::dispatch_operation, 0);
}

void request::run_with_storage(const respond_function& respond,
                               void (request::*operation)(const respond_function&), std::int64_t first_refused) {
    // What the operation answers while it runs here is looked at before it goes out.
    struct attempt {
        bool running = true;
        bool answered = false;
        rivlet::smart_ref<rivlet::http::response> reply;
        bool close = false;
    };
    const auto made = std::make_shared<attempt>();
    const rivlet::database::refusal_watch watch;
    (this->*operation)([made, respond](const rivlet::smart_ref<rivlet::http::response>& reply, bool close) {
        if (!made->running)
            return respond(reply, close);
        made->answered = true;
        made->reply = reply;
        made->close = close;
    });
    made->running = false;
    if (!made->answered)
        return; // answered later, by work that waits on its own
    if (!watch.refused())
        return respond(made->reply, made->close);
    if (first_refused == 0)
        first_refused = rivlet::runloop::clock();
    const rivlet::smart_ref<request> self(this);
    const rivlet::smart_ref<rivlet::http::connection> from = connection_;
    if (from)
        from->hold_reading();
    set_aside_message();
    rivlet::database::when_storage_answers(
        first_refused, [self, respond, operation, first_refused, from](bool answers) {
            // A client that left hears nothing, and nothing is done for it.
            if (self->connection_) {
                if (!answers) {
                    self->drop_message();
                    self->answer(respond, IPP_STATUS_ERROR_BUSY, false, "%s", storage_busy_message);
                } else if (self->restore_message(respond)) {
                    self->run_with_storage(respond, operation, first_refused);
                }
            }
            if (from)
                from->release_reading();
        });
}

void request::dispatch_operation(const respond_function& respond) {
    // The checks below read the printer's row: one the lock refused is not a printer without a secure
    // flag, so no operation starts from it.
    const rivlet::database::refusal_watch watch;
    const auto storage_refused = [&] {
        if (!watch.refused())
            return false;
        answer(respond, IPP_STATUS_ERROR_BUSY, false, "%s", storage_busy_message);
        return true;
    };
    // Kept as a number: an operation id from the wire may lie outside the enumeration.
    const int operation = static_cast<int>(ippGetOperation(message_));
    RV_LOG(rivlet::log::debug, "operation id = %d", operation);
    if (const std::optional<refusal> refused = check_message(*this)) {
        answer(respond, refused->status, refused->close, "%s", refused->message.c_str());
        return;
    }

    const operation_entry* entry = find_operation(operation);
    if (entry == nullptr)
        return answer(respond, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, false, "Operation not supported.");
    RV_LOG(rivlet::log::debug, "%s", entry->name);
    // Credentials sent in the clear could be read on the way: they are neither asked for nor checked
    // there, whatever the request carries.
    const bool takes_credentials = entry->needs_credentials || entry->id == IPP_OP_VALIDATE_JOB;
    if (takes_credentials && is_secure() && !over_tls())
        return require_tls(respond);
    if (entry->needs_credentials && !has_credentials(respond))
        return;
    if (entry->id == IPP_OP_VALIDATE_JOB && is_secure()) {
        if (user.empty() || password.empty()) {
            has_credentials(respond);
            return;
        }
        if (storage_refused())
            return;
        return after_logon(respond, &request::validate_credentials);
    }
    const bool needs_logon = entry->needs_logon && is_secure();
    if (storage_refused())
        return;
    if (needs_logon)
        return after_logon(respond, entry->handler);
    (this->*entry->handler)(respond);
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
