// One IPP request received over HTTP (its parsed message, its spooled document, the connection it came
// on) and the IPP server's answers: an HTTP 200 carrying an IPP message, or a bare HTTP status.
#pragma once

#include "host.h"
#include "printer.h"

#include "Rivlet/RVHTTP.h"

#include <cups/array.h>
#include <cups/ipp.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace airprint {

class response : public rivlet::http::response {
public:
    // A bare status: no IPP message, the default content type.
    response(std::uint16_t major, std::uint16_t minor, std::uint16_t status, bool keep_alive);
    // HTTP 200 carrying message, which the response owns. The message is written into the body now,
    // so that later changes of the attribute sets it copied from cannot reach the answer.
    response(std::uint16_t major, std::uint16_t minor, ipp_t* message, bool keep_alive);
    // HTTP 200 carrying an IPP message serialised already; ipp() is null.
    response(std::uint16_t major, std::uint16_t minor, std::string message_bytes, bool keep_alive);
    ~response() override;

    // The entity headers of the content type and body.
    void set_content_headers();
    ipp_t* ipp() const { return ipp_; }

private:
    ipp_t* ipp_ = nullptr;
};

// Attributes an answer will carry, kept as their bytes while it waits, out of libcups's string pool.
class kept_attributes {
public:
    kept_attributes() = default;
    // The attributes of message (null for none), each with its group.
    explicit kept_attributes(ipp_t* message);

    bool empty() const { return bytes_.empty(); }
    // Adds the attributes to destination, each in its group; false when they could not be read back.
    bool add_to(ipp_t* destination) const;

private:
    // A whole message (header, groups, end tag); empty when it holds no attribute.
    std::string bytes_;
};

struct section_read;

class request : public rivlet::http::request {
public:
    using respond_function = rivlet::http::connection::respond_function;

    // The most bytes the IPP header and attributes may take; a larger section is refused with 413.
    static constexpr std::size_t max_attribute_section = 256 * 1024;
    // The deepest collection nesting a request may carry; a deeper one is refused with 400 before
    // libcups reads it, which takes a stack frame of about a kilobyte per level. Real clients nest
    // two or three levels (media-col, media-size).
    static constexpr int max_collection_depth = 16;
    // The most different names and string values a request may carry; more is refused with 413 before
    // libcups reads them, as its string pool takes time in the square of their count. Repeating one
    // costs nothing here; real clients send a few hundred at most.
    static constexpr std::size_t max_distinct_texts = 4096;
    // The most different texts the parsed messages of all requests under way may hold together, as
    // every one of them costs each text the others add to libcups's one pool. Part of it is kept for
    // peers holding an ordinary request's worth; the rest is divided among peers: a peer asking for
    // more takes no more than the rest divided among the holders and one newcomer, so that however
    // many peers hold large requests, a peer holding nothing finds room for an ordinary one; a request
    // beyond that is answered server-error-busy. A message is parsed for its checks when its attribute section has come and
    // let go whenever its request waits (for its document, a logon check, its refusal's schedule,
    // its job's file or print task); it is parsed again when its operation goes on, or not at all
    // when its answer needs only the version and request id.
    static constexpr std::size_t max_pooled_texts_in_all = 4 * max_distinct_texts;
    // The different texts the parsed messages of all live requests hold now (counted per message),
    // and those of the requests of one peer (by its key).
    static std::size_t pooled_texts_in_all();
    static std::size_t pooled_texts_of(const std::string& peer_key);
    // The default of document_limit.
    static constexpr std::uint64_t default_document_limit = 1024ull * 1024 * 1024;
    // The IPP status of a request whose document could not be spooled.
    static constexpr ipp_status_t spool_failure_status = IPP_STATUS_ERROR_INTERNAL;
    // The most document bytes kept in memory while a secure printer's logon check runs: those that
    // came behind the attribute section in its buffer and the rest of that read, since the check
    // holds the connection's reading. More is refused with 413.
    static constexpr std::size_t max_document_held = 2 * max_attribute_section;

    // A request parsed on source (null for none), served for serving: where its document is spooled,
    // how large it may be, whose logon passes and who takes its job. Without serving nothing can be
    // spooled, no logon passes and no job is taken.
    request(std::int32_t method, std::uint16_t major, std::uint16_t minor,
            const rivlet::smart_ref<rivlet::uri>& target,
            const rivlet::smart_ref<rivlet::http::connection>& source, airprint::host* serving);
    // Deletes the message and a spool file that nothing took.
    ~request() override;

    // The next piece of the HTTP body. True when the request has answered already (an HTTP error) and
    // the rest of the message is not to be parsed.
    virtual bool body_was_received(const char* data, std::size_t length, const respond_function& respond);
    // The whole body is in: closes the spool file and processes the request.
    virtual int message_was_received(const respond_function& respond);

    // Checks the request, finds its target printer and hands it to its operation, which answers
    // through respond.
    virtual void process_ipp(const respond_function& respond);

    // The operations. Each answers through respond, keeping the connection.
    virtual void print_job(const respond_function& respond);
    virtual void validate_job(const respond_function& respond);
    // Validate-Job on a secure printer with credentials: proves them before validating.
    virtual void validate_credentials(const respond_function& respond);
    virtual void cancel_job(const respond_function& respond);
    virtual void get_job_attributes(const respond_function& respond);
    virtual void get_jobs(const respond_function& respond);
    virtual void get_printer_attributes(const respond_function& respond);

    // The attribute names "requested-attributes" asks for, groups expanded; null for all. The caller
    // deletes the array; its names live as long as the message.
    cups_array_t* requested_attributes() const;
    // The job the request names: by "job-uri" below the target printer's path, else by "job-id"; 0
    // when it names none.
    std::int64_t target_job_id() const;
    // Answers with an IPP status and status-message; with close, the connection closes after it.
    void answer(const respond_function& respond, ipp_status_t status, bool close, const char* format,
                ...) const __attribute__((format(printf, 5, 6)));
    // HTTP 401 with the Basic challenge of secure printers; the connection closes.
    void challenge(const respond_function& respond) const;
    // True when the daemon's logon check passed the request's user and password before its operation
    // ran (process_ipp proves them for a secure printer's operations that need them); otherwise
    // challenges.
    bool logon_passes_or_challenge(const respond_function& respond) const;

    // Response makers. With a format, the IPP status carries "status-message".
    rivlet::smart_ref<response> http_status_response(std::uint16_t status) const;
    rivlet::smart_ref<response> ipp_status_response(ipp_status_t status, const char* format = nullptr,
                                                    ...) const __attribute__((format(printf, 3, 4)));
    rivlet::smart_ref<response> ipp_response(ipp_t* message) const;
    ipp_t* new_ipp_reply() const;
    // Appends to out what libcups writes of new_ipp_reply's message before its end tag: the header
    // and the operation group; false, and nothing appended, when that group could not be made.
    bool write_reply_head(std::string& out) const;
    // Below debug level, answers OK with the reply head, what write_groups appends and the end tag, and
    // returns true; false, with nothing answered, at debug level (where the caller builds the message,
    // which is logged) or when write_groups could not write its groups.
    bool answer_written(const respond_function& respond,
                        const std::function<bool(std::string& out)>& write_groups) const;

    // Null once the message was dropped, and while it is set aside for a wait.
    ipp_t* message() const { return message_; }
    // The answer needs nothing more of the message than its version and request id, which replies
    // keep: the message goes, with its bytes, before the request waits.
    void drop_message();
    // The key of the peer the request came from (rivlet::ip::peer_key); empty for none.
    const std::string& peer_key() const { return peer_key_; }
    const rivlet::smart_ref<rivlet::http::connection>& connection() const { return connection_; }
    // The process the request is served for; null when there is none.
    airprint::host* service_host() const { return host_; }
    // The spooled document's path; empty without a document.
    const std::string& spool_path() const { return spool_path_; }
    std::uint64_t document_size() const { return document_size_; }
    // True when the document could not be opened, written or closed in full.
    bool spool_failed() const { return spool_failed_; }
    // The spool file's path, which the caller now owns: it is no longer deleted with the request.
    std::string take_spool_file();

    // The target printer, found by process_ipp.
    rivlet::smart_ref<airprint::printer> printer;

private:
    enum class reader { attributes, document, done };
    // What becomes of the document's bytes as they come: written to the spool file; kept in memory
    // while the logon check runs; or counted and dropped, for an operation that no logon will let run.
    enum class intake { spooled, held, dropped };
    // busy: the check was not made, too many being under way; answered server-error-busy.
    enum class logon { unchecked, checking, passed, refused, busy };

    rivlet::smart_ref<response> status_response(ipp_status_t status, const char* format,
                                                va_list arguments) const;
    // True when the target printer needs no credentials or the request carries a user and a password;
    // otherwise challenges.
    bool has_credentials(const respond_function& respond) const;
    // Runs operation once the daemon's logon check, off the run loop, has passed the request's user
    // and password (at once when it passed at intake); a refusal is challenged on the logon refusal
    // schedule, so how long the check took tells no account name apart, and a check not made is
    // answered busy at once. The connection reads nothing further until the answer.
    void after_logon(const respond_function& respond, void (request::*operation)(const respond_function&));
    // Runs operation. When another program's lock refused a read or write of it and it answered at
    // once, that answer was made without the database: it is dropped, and the operation runs again
    // once the database may answer, until the storage limit has passed since its first refusal
    // (first_refused; 0 for none yet), then server-error-busy. The connection reads nothing further
    // meanwhile.
    void run_with_storage(const respond_function& respond,
                          void (request::*operation)(const respond_function&), std::int64_t first_refused);
    // The checks of the target and the credentials, then the operation (process_ipp's work).
    void dispatch_operation(const respond_function& respond);
    // Called once the attribute section is parsed: an operation that needs the logon on a secure
    // printer keeps its document out of the spool folder until the logon passed. Over TLS with
    // credentials the check starts now; otherwise the document is dropped, as no logon will pass.
    void screen_document(const respond_function& respond);
    // The logon check started at intake ended: when it passed, the held bytes are spooled and a message
    // that ended meanwhile is processed; a refusal's 401 follows on the refusal schedule, a check not
    // made is answered busy at once. from is the connection whose reading the check held.
    void intake_logon_was_checked(logon_result result, const respond_function& respond,
                                  const rivlet::smart_ref<rivlet::http::connection>& from,
                                  std::chrono::steady_clock::time_point started);
    bool is_secure() const;
    // Whether the request came over TLS (from the first byte or after an upgrade).
    bool over_tls() const;
    // HTTP 426 with the TLS upgrade a client of a secure printer needs; the connection stays open.
    void require_tls(const respond_function& respond) const;
    std::string client_host() const;

    // Answers a body that is not taken with a bare status; the caller then stops the parse, which
    // closes the connection.
    void refuse(const respond_function& respond, std::uint16_t status) const;
    // Tries to parse the buffered bytes: 1 parsed, 0 more bytes needed, -1 not IPP, -2 no memory, -3
    // longer than max_attribute_section or more different texts than max_distinct_texts, -4 more
    // texts than the requests under way may hold in all. more_to_come: the body goes on behind them.
    int parse_buffered(bool more_to_come);
    // parse_buffered's work on bytes; the message parsed becomes this request's. With more_to_come, a
    // section whose end is not in bytes yet is left for later (0).
    int parse_section(const std::string& bytes, bool more_to_come);
    // Logs the refusal of a message of texts different texts that its peer's share cannot take.
    void refuse_taking(std::size_t texts) const;
    // What libcups read of bytes (texts different texts) taken as parse_section takes it.
    int take_section(section_read read, const std::string& bytes, std::size_t texts);
    // The message's end with the buffered section parsed as parsed: the document behind it taken, or
    // the refusal answered (false).
    bool take_parsed(int parsed, const respond_function& respond);
    // The message's end once its section is parsed: processed, or kept for the logon check.
    void end_message(const respond_function& respond);
    // Starts reading a large buffered section off the run loop, the message's end going on at its
    // peer's turn once it is back; false when the section is to be parsed here.
    bool read_apart(const respond_function& respond);
    void read_apart_returned(section_read read, const std::string& bytes, std::size_t texts,
                             const respond_function& respond);
    // Replaces the message (deleting the one held), which holds texts different texts; replies keep
    // the version and request id of the last one that was not null.
    void set_message(ipp_t* message, std::size_t texts);
    // While the request waits the message is kept as its bytes, out of libcups's pool.
    void set_aside_message();
    // Parses the kept bytes again; false when it answered instead.
    bool restore_message(const respond_function& respond);
    // Replies carry the version and request id of the header at the start of bytes.
    void take_reply_header(const std::string& bytes);
    // True when the request, by its operation and target (as the section names them), is one whose
    // logon a secure printer checks and comes over TLS with credentials: libcups reads its section
    // only once the check passed. When true, printer is the target printer.
    bool checks_logon_first(int operation, std::string_view printer_uri, std::string_view job_uri);
    // Starts the logon check at intake; the document's bytes are held meanwhile.
    void start_intake_logon(const respond_function& respond);
    // Answers server-error-busy; with close, the connection closes after the answer.
    void answer_busy(const respond_function& respond, bool close, const std::string& bytes);
    // True while more of the body is to come than has come so far.
    bool more_body_expected() const;
    // One chunk of document bytes, spooled, held or dropped; false when the document is over its
    // limit, or more came than is held during the logon check.
    bool take_document(const char* data, std::size_t length);
    void write_spool(const char* data, std::size_t length);
    // The end of the message: closes the spool file and processes the request.
    void finish_message(const respond_function& respond);
    void close_spool();
    void discard_spool();
    void connection_was_closed();

    reader state_ = reader::attributes;
    std::string ipp_bytes_;
    std::size_t read_position_ = 0;
    std::size_t next_parse_size_ = 0;
    ipp_t* message_ = nullptr;
    // The different texts message_ holds, as counted towards the bound in all.
    std::size_t message_texts_ = 0;
    // The attribute section parsed, from which the message is parsed again after a wait.
    std::string section_;
    // What every reply carries of the message: its version and request id.
    int reply_major_ = 0;
    int reply_minor_ = 0;
    int request_id_ = 0;
    std::string peer_key_;
    std::uint64_t body_received_ = 0;
    std::ofstream spool_stream_;
    std::string spool_path_;
    std::uint64_t document_size_ = 0;
    bool spool_failed_ = false;
    rivlet::smart_ref<rivlet::http::connection> connection_;
    airprint::host* host_ = nullptr;
    std::shared_ptr<rivlet::cookie> close_registration_;
    intake intake_ = intake::spooled;
    std::string held_document_;
    logon logon_ = logon::unchecked;
    // The section waits unread for the logon check that intake starts.
    bool logon_first_ = false;
    // Set while the message ended during the logon check: it is processed through this once the check
    // passed.
    respond_function end_respond_;
};

// A new IPP request served for serving, for the message the HTTP server began to parse on source.
rivlet::smart_ref<rivlet::http::request>
new_request(const rivlet::smart_ref<rivlet::http::connection>& source, std::int32_t method,
            std::uint16_t major, std::uint16_t minor, const rivlet::smart_ref<rivlet::uri>& target,
            airprint::host* serving);
// A binding's request factory whose requests are served for serving, which must outlive them.
rivlet::http::server::binding::request_factory request_factory(airprint::host& serving);
// The binding's body and message handlers, which hand the request its body and its end.
int ipp_body_was_received(const rivlet::smart_ref<rivlet::http::request>& incoming, const char* data,
                          std::size_t length, const rivlet::http::connection::respond_function& respond);
int ipp_message_was_received(const rivlet::smart_ref<rivlet::http::request>& incoming,
                             const rivlet::http::connection::respond_function& respond);

} // namespace airprint
