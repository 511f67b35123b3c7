// HTTP messages and connections: header fields, start lines and default headers, the parser events
// of http-parser handed to a connection's handler, protocol switches and hand-over; and the HTTP
// server: bindings, the per-connection handler that resolves each request to one, 100 and 404.
#include "Rivlet/RVHTTP.h"

#include "RVSource_adapters.h"
#include "Rivlet/RVBase64.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVWebSocket.h"

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <string_view>
#include <vector>

namespace rivlet::http {

namespace server {
// The bounds of a lingering close in force.
std::uint32_t lingering_ms();
std::uint32_t lingering_quiet();
std::uint64_t lingering_bytes();
} // namespace server

namespace {

struct status_entry {
    std::uint16_t code;
    const char* text;
};

constexpr status_entry status_texts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {426, "Upgrade Required"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// Our own numbering: the parser library renumbered its methods from 16 on between versions.
constexpr const char* method_names[] = {
    "DELETE", "GET",       "HEAD",        "POST",       "PUT",      "CONNECT",  "OPTIONS",
    "TRACE",  "COPY",      "LOCK",        "MKCOL",      "MOVE",     "PROPFIND", "PROPPATCH",
    "SEARCH", "UNLOCK",    "REPORT",      "MKACTIVITY", "CHECKOUT", "MERGE",    "M-SEARCH",
    "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH",      "PURGE",
};

// Fields whose values are secrets: never written to the log.
constexpr const char* credential_fields[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};

// Field names are ASCII; the process locale has no say in how they compare.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Views, so that comparing a field with a literal name builds no string.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Whole-text match of pattern against text, with one backtrack point for the last "*": linear
// memory and no recursion, whatever the lengths.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

const std::string& http_date() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    // Every answer carries the date: formatted once per second.
    thread_local std::time_t formatted_at = -1;
    thread_local std::string formatted;
    if (now == formatted_at)
        return formatted;
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    formatted_at = now;
    formatted = text;
    return formatted;
}

bool is_callback_error(http_errno error) {
    return error >= HPE_CB_message_begin && error <= HPE_CB_chunk_complete;
}

// Why a request's body cannot be delimited without guessing (RFC 9112 section 6.3), or null. The
// parser itself rejects two lengths and a length beside a transfer coding; what it lets through
// is a transfer coding that does not end in chunked, and chunks on a version that has none.
const char* framing_fault(const http_parser& parser) {
    if (parser.type != HTTP_REQUEST || parser.uses_transfer_encoding == 0)
        return nullptr;
    if ((parser.flags & F_CHUNKED) == 0)
        return "a transfer coding other than chunked";
    if (parser.http_major < 1 || (parser.http_major == 1 && parser.http_minor == 0))
        return "chunked on HTTP/1.0";
    return nullptr;
}

std::int32_t leading_number(const std::string& text) {
    const long number = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(number, INT32_MIN, INT32_MAX));
}

// Every answer's start line has three 16-bit numbers, written without a format string; five
// digits at most, so the line's buffer always holds them.
char* write_decimal(char* at, std::uint16_t number) {
    return std::to_chars(at, at + 5, number).ptr;
}

const char* status_text_of(std::uint16_t code) {
    for (const status_entry& entry : status_texts)
        if (entry.code == code)
            return entry.text;
    return "Error";
}

bool has_wildcard(const std::string& pattern) {
    return pattern.find_first_of("*?") != std::string::npos;
}

// A route's pattern matches anywhere in the target; one without wildcards is a plain search.
bool route_matches(const std::string& pattern, const std::string& text) {
    return has_wildcard(pattern) ? wildcard_match("*" + pattern + "*", text)
                                 : text.find(pattern) != std::string::npos;
}

// A target of "/" and unreserved characters only is its own path, with no scheme, host, port or
// query: the URI is filled in without the general parser. One beginning "//" names a host.
bool is_plain_path(const std::string& target) {
    if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/'))
        return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

smart_ref<rivlet::uri> target_uri(const std::string& target) {
    if (!is_plain_path(target))
        return make_ref<rivlet::uri>(target);
    auto plain = make_ref<rivlet::uri>();
    plain->path = target;
    return plain;
}

// What a kept-alive answer says of its timeout; the same for every answer.
const std::string& keep_alive_value() {
    static const std::string value = "timeout=" + std::to_string(server::keep_alive_seconds);
    return value;
}

} // namespace

std::string status_text(std::uint16_t code) {
    return status_text_of(code);
}

std::string method_name(std::int32_t number) {
    if (number < 0 || number >= static_cast<std::int32_t>(std::size(method_names)))
        return "<unknown>";
    return method_names[number];
}

std::int32_t method_number(const std::string& name) {
    for (std::size_t i = 0; i < std::size(method_names); ++i)
        if (name == method_names[i])
            return static_cast<std::int32_t>(i);
    return -1;
}

bool wildcard_search(const std::string& pattern, const std::string& text) {
    return wildcard_match("*" + pattern + "*", text);
}

bool field_name_less::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
    });
}

header_map::const_iterator find_header(const header_map& headers, const std::string& name) {
    return headers.find(name);
}

void put_header(header_map& headers, const std::string& name, const std::string& value) {
    const auto found = headers.find(name);
    if (found == headers.end()) {
        headers.emplace(name, value);
    } else if (found->first == name) {
        found->second = value;
    } else {
        headers.emplace_hint(headers.erase(found), name, value);
    }
}

std::string redacted_head(const std::string& head) {
    std::string result;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        end = end == std::string::npos ? head.size() : end + 2;
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        bool secret = false;
        if (colon != std::string::npos)
            for (const char* field : credential_fields)
                secret = secret || same_name(line.substr(0, colon), field);
        if (secret)
            result += line.substr(0, colon) + ": <redacted>" +
                      (line.size() >= 2 && line.back() == '\n' ? "\r\n" : "");
        else
            result += line;
        start = end;
    }
    return result;
}

// Messages.

void message::store_header(const std::string& name, const std::string& value) {
    put_header(headers, name, value);
}

void message::set_header(const std::string& name, const std::string& value) {
    store_header(name, value);
    if (same_name(name, "Content-Length"))
        content_length = leading_number(value);
    else if (same_name(name, "Content-Type"))
        content_type = value;
    else if (same_name(name, "Upgrade"))
        upgrade = value;
    else if (same_name(name, "Sec-WebSocket-Key"))
        websocket_key = value;
}

void message::set_header(const std::string& name, std::int64_t value) {
    store_header(name, std::to_string(value));
    if (same_name(name, "Content-Length"))
        content_length = static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

void message::set_headers(const header_map& fields) {
    for (const auto& field : fields)
        set_header(field.first, field.second);
}

std::string message::header(const std::string& name) const {
    const auto found = find_header(headers, name);
    return found == headers.end() ? std::string() : found->second;
}

std::size_t message::remove_header(const std::string& name) {
    const auto found = find_header(headers, name);
    if (found == headers.end())
        return 0;
    headers.erase(found);
    return 1;
}

void message::write(const void* bytes, std::size_t length) {
    body.append(static_cast<const char*>(bytes), length);
}

void message::send_body(connection& target) {
    if (!body.empty())
        target.send_bytes(body);
}

request::request(std::int32_t method, std::uint16_t major, std::uint16_t minor,
                 const smart_ref<rivlet::uri>& target)
    : method_number(method), uri(target) {
    version_major = major;
    version_minor = minor;
    keep_alive = major == 1 && minor == 1;
}

void request::set_header(const std::string& name, const std::string& value) {
    message::set_header(name, value);
    if (same_name(name, "Host")) {
        host = value;
    } else if (same_name(name, "Expect")) {
        expect = value;
    } else if (same_name(name, "Authorization")) {
        authorization = value;
        const std::size_t blank = value.find(' ');
        const std::string decoded =
            base64::decode(blank == std::string::npos ? value : value.substr(blank + 1));
        const std::size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
            user = decoded.substr(0, colon);
            password = decoded.substr(colon + 1);
        }
    }
}

void request::set_headers(const header_map& fields) {
    for (const auto& field : fields)
        set_header(field.first, field.second);
}

void request::write_start_line(connection& target) {
    std::string path;
    const smart_ref<proxy> through = proxy::current();
    // Absolute form only for a request that really goes to an HTTP proxy.
    if (uri && through && through->is_http() && uri->scheme != "https" && !through->bypass(*uri)) {
        path = uri->to_string();
    } else if (uri) {
        path = uri->path.empty() ? "/" : uri->path;
        if (!uri->query.empty())
            path += "?" + uri->query;
    }
    target.output += method_name(method_number) + " " + path + " HTTP/1.1\r\n";
}

void request::notify_headers(const smart_ref<response>& answer) {
    if (m_headers_handler)
        m_headers_handler(answer);
}

void request::notify_body_data(const smart_ref<response>& answer, const unsigned char* bytes,
                               std::size_t length) {
    if (m_body_data_handler)
        m_body_data_handler(answer, bytes, length);
    else if (answer)
        answer->write(bytes, length);
}

void request::notify_response(const smart_ref<response>& answer) {
    if (m_response_handler)
        m_response_handler(answer);
}

response::response(std::uint16_t major, std::uint16_t minor, std::uint16_t code, bool keep) : status(code) {
    version_major = major;
    version_minor = minor;
    keep_alive = keep;
    add_default_headers();
}

void response::write_start_line(connection& target) {
    char line[32] = "HTTP/";
    char* at = line + 5;
    at = write_decimal(at, version_major);
    *at++ = '.';
    at = write_decimal(at, version_minor);
    *at++ = ' ';
    at = write_decimal(at, status);
    *at++ = ' ';
    target.output.append(line, static_cast<std::size_t>(at - line))
        .append(status_text_of(status))
        .append("\r\n");
}

void response::add_default_headers() {
    // None of these fields is one that set_header also keeps aside.
    store_header("Date", http_date());
    if (keep_alive) {
        store_header("Connection", "Keep-Alive");
        store_header("Keep-Alive", keep_alive_value());
    }
}

// Connections.

void connection::handler::message_was_refused(const smart_ref<connection>&, std::uint16_t) {}

connection::connection(const smart_ref<handler>& owner)
    : m_parser(new http_parser), m_settings(new http_parser_settings), m_handler(owner) {
    http_parser_init(m_parser.get(), HTTP_BOTH);
    m_parser->data = this;
    http_parser_settings_init(m_settings.get());
    m_settings->on_message_begin = &connection::on_message_begin;
    m_settings->on_url = &connection::on_url;
    m_settings->on_header_field = &connection::on_header_field;
    m_settings->on_header_value = &connection::on_header_value;
    m_settings->on_headers_complete = &connection::on_headers_complete;
    m_settings->on_body = &connection::on_body;
    m_settings->on_message_complete = &connection::on_message_complete;
}

connection::~connection() = default;

std::int32_t connection::parsed_method() const {
    // Translated by name, as the parser's numbering moved between its versions; once for each of
    // the parser's numbers, not for every request.
    static const auto translated = [] {
        std::array<std::int32_t, 256> table{};
        for (std::size_t number = 0; number < table.size(); ++number)
            table[number] = method_number(http_method_str(static_cast<http_method>(number)));
        return table;
    }();
    return translated[m_parser->method];
}

std::uint16_t connection::parsed_major() const {
    return m_parser->http_major;
}

std::uint16_t connection::parsed_minor() const {
    return m_parser->http_minor;
}

std::uint16_t connection::parsed_status() const {
    return static_cast<std::uint16_t>(m_parser->status_code);
}

bool connection::parsed_body_expected() const {
    if ((m_parser->flags & F_CHUNKED) != 0)
        return true;
    return m_parser->content_length != 0 && m_parser->content_length != ULLONG_MAX;
}

bool connection::parsed_keep_alive() const {
    return http_should_keep_alive(m_parser.get()) != 0;
}

void connection::send(const smart_ref<message>& outgoing) {
    if (!outgoing)
        return;
    output.clear();
    outgoing->write_start_line(*this);
    // Sized once and filled in place: a piece-by-piece append costs more than the copy itself.
    std::size_t head_length = 2;
    for (const auto& field : outgoing->headers)
        head_length += field.first.size() + field.second.size() + 4;
    const std::size_t start = output.size();
    output.resize(start + head_length);
    char* at = &output[start];
    for (const auto& field : outgoing->headers) {
        at = std::copy(field.first.begin(), field.first.end(), at);
        *at++ = ':';
        *at++ = ' ';
        at = std::copy(field.second.begin(), field.second.end(), at);
        *at++ = '\r';
        *at++ = '\n';
    }
    *at++ = '\r';
    *at = '\n';
    // Head and body leave in one send: a small body sent on its own waits for the peer's delayed
    // acknowledgement of the head (Nagle), some 40 ms per answer on a kept-alive connection.
    if (!outgoing->body.empty()) {
        RV_LOG(log::debug, "sending msg: %s", redacted_head(output).c_str());
        output.append(outgoing->body);
        send_bytes(output);
        release_output();
        return;
    }
    flush();
}

void connection::flush() {
    if (output.empty())
        return;
    RV_LOG(log::debug, "sending msg: %s", redacted_head(output).c_str());
    send_bytes(output);
    release_output();
}

void connection::release_output() {
    // The source keeps its own copy until the peer takes it: a connection that once sent a large
    // answer must not hold its size for as long as it lives.
    constexpr std::size_t kept_capacity = 16 * 1024;
    if (output.capacity() > kept_capacity)
        std::string().swap(output);
    else
        output.clear();
}

void connection::send_bytes(const std::string& bytes) {
    ++m_sends_in_flight;
    const smart_ref<connection> self(this);
    sink::send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), [self](status sent) {
        --self->m_sends_in_flight;
        // A peer that reset the connection reads no further answer: what it pipelined goes unparsed
        // and the connection closes now, not at its next read.
        if (sent != 0 && self->m_one_answer_at_a_time) {
            self->m_close_when_sent = false;
            self->drop_held_requests();
            self->sink::disconnect();
            return;
        }
        if (self->m_sends_in_flight == 0 && self->m_close_when_sent) {
            self->m_close_when_sent = false;
            self->close_after_answers();
        }
    });
}

bool connection::process(const unsigned char* data, unsigned long long length) {
    // Bytes behind an answer that closes the connection have no reader; a lingering close drops a
    // bounded number of them.
    if (m_disconnecting) {
        m_dropped += length;
        m_linger_heard = runloop::clock();
        return !m_lingering || m_dropped <= server::lingering_bytes();
    }
    const smart_ref<connection> self(this);
    if (m_one_answer_at_a_time && !m_from_held) {
        // Read while the requests before wait (so that a close shows at once), while others wait
        // for their turns, or after this pass has parsed its share: kept for the connection's turn,
        // which comes in the order of what each peer cost lately.
        const bool waiting = reading_held();
        peers::turns& order = peers::turns::shared();
        if (waiting || order.waiting() || order.pass_budget_spent()) {
            if (m_held_at >= m_held.size()) {
                m_held.clear();
                m_held_at = 0;
            }
            m_held.insert(m_held.end(), data, data + length);
            if (!waiting)
                wait_for_next_turn();
            else
                watch_for_close();
            return true;
        }
    }
    const auto began = std::chrono::steady_clock::now();
    const struct charge_on_exit {
        connection& charged;
        std::chrono::steady_clock::time_point began;
        ~charge_on_exit() {
            if (charged.m_one_answer_at_a_time)
                peers::turns::shared().charge(charged.peer_key(),
                                              std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count());
        }
    } charged_work{*this, began};
    const smart_ref<rivlet::source> bytes_stream = stream();
    source::adapter* batch_head = bytes_stream ? bytes_stream->head() : nullptr;
    m_handler->process_will_begin(self);
    m_parsing = true;
    m_switched = false;
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t done = 0;
    bool failed = false;
    bool paused = false;
    while (done < length) {
        done += http_parser_execute(m_parser.get(), m_settings.get(), bytes + done, length - done);
        const auto error = HTTP_PARSER_ERRNO(m_parser.get());
        if (error == HPE_PAUSED) {
            // The requests behind the message are kept back: until the answers so far have drained
            // to the peer, until the message's own answer is given, until a check that holds the
            // connection ends, or until the other connections have had their turn.
            http_parser_pause(m_parser.get(), 0);
            hold(data + done, static_cast<std::size_t>(length - done));
            paused = true;
            break;
        }
        if (error != HPE_OK) {
            // A callback's refusal has answered already; bytes the parser itself rejects (two
            // lengths, a length beside chunks, a bad chunk) get their answer here.
            if (error == HPE_HEADER_OVERFLOW)
                refuse(431);
            else if (!is_callback_error(error))
                refuse(400);
            failed = true;
            break;
        }
        // The parser stops behind a message that asks for an upgrade. When it was taken, the rest
        // belongs to the new protocol; when not, the stream goes on in HTTP.
        if (done >= length || m_switched || !m_parser->upgrade || !stream())
            break;
        m_parser->upgrade = 0;
    }
    m_parsing = false;
    if (m_drop_held)
        drop_held_requests();
    const bool rest_is_http = !m_switched && stream();
    // A handler that answered and ended the connection (the 404 of a request with a body) stopped
    // the parse on purpose: the connection closes once its answer is out, without a failure.
    if (failed && m_disconnecting) {
        RV_LOG(log::debug, "parse stopped behind a closing answer");
        m_handler->process_did_end(self);
        return true;
    }
    if (done != length && !paused && (failed || rest_is_http)) {
        RV_LOG(log::error, "http_parser_execute() failed: bytes read = %ld, processed = %ld",
               static_cast<long>(length), static_cast<long>(done));
        failed = true;
    }
    if (m_switched && done < length && bytes_stream)
        bytes_stream->receive_from(batch_head, data + done, static_cast<std::size_t>(length - done));
    if (m_handover_target) {
        const smart_ref<sink> target = std::move(m_handover_target);
        const smart_ref<rivlet::source> handed = std::move(m_handover_source);
        m_handover_target = nullptr;
        m_handover_source = nullptr;
        target->run(handed);
    }
    // Pipelined requests wait for the next turn, unless something else holds them back already.
    if (paused && m_turn_over && !m_awaiting_answer && m_held_at < m_held.size() &&
        (m_one_answer_at_a_time || !output_backed_up()))
        wait_for_next_turn();
    m_turn_over = false;
    m_handler->process_did_end(self);
    return !failed;
}

void connection::hold(const unsigned char* rest, std::size_t count) {
    // The rest of the held bytes themselves stays where it is: a long pipeline is not copied again
    // at every request.
    if (!m_held.empty() && rest >= m_held.data() && rest <= m_held.data() + m_held.size()) {
        m_held_at = static_cast<std::size_t>(rest - m_held.data());
        return;
    }
    m_held.assign(rest, rest + count);
    m_held_at = 0;
}

void connection::disconnect() {
    const smart_ref<connection> self(this);
    if (!m_disconnecting) {
        m_disconnecting = true;
        m_handler->connection_was_closed(self);
        // What was queued last (a 404, an error) still goes out.
        if (m_sends_in_flight > 0) {
            m_close_when_sent = true;
            return;
        }
        if (linger())
            return;
    }
    // A second disconnect does not wait.
    sink::disconnect();
}

void connection::close_after_answers() {
    if (!linger())
        sink::disconnect();
}

bool connection::linger() {
    const smart_ref<rivlet::source> bytes_stream = stream();
    if (m_lingering || !m_in_body || m_parser->type != HTTP_REQUEST || !bytes_stream ||
        !bytes_stream->is_open())
        return false;
    m_lingering = true;
    m_linger_began = m_linger_heard = runloop::clock();
    RV_LOG(log::debug, "reading what the peer still sends, %u ms at most, before closing",
           server::lingering_ms());
    m_linger_timer = runloop::instance()->create_timer(0);
    // The timer holds the connection until it ends it, or the connection closes first.
    on_close(nullptr, [this] {
        runloop::instance()->cancel(m_linger_timer);
        m_linger_timer = nullptr;
    });
    check_linger();
    if (!receiving())
        recv_next();
    return true;
}

void connection::check_linger() {
    const std::int64_t now = runloop::clock();
    const std::int64_t end = std::min<std::int64_t>(m_linger_began + server::lingering_ms(),
                                                    m_linger_heard + server::lingering_quiet());
    if (now >= end) {
        RV_LOG(log::debug, "closing a connection after %lld ms of lingering",
               static_cast<long long>(now - m_linger_began));
        sink::disconnect();
        return;
    }
    static_cast<runloop::event*>(m_linger_timer)->interval = static_cast<std::uint64_t>(end - now);
    const smart_ref<connection> self(this);
    runloop::instance()->schedule(m_linger_timer, [self](void*) {
        if (self->m_linger_timer != nullptr)
            self->check_linger();
    });
}

bool connection::upgrade_to_ws(const smart_ref<request>& incoming, const respond_function& respond) {
    RV_LOG(log::debug, "upgrading http connection to websocket");
    const smart_ref<rivlet::source> bytes_stream = stream();
    source::adapter* framing = bytes_stream ? source_adapters::make_websocket_server() : nullptr;
    if (framing == nullptr) {
        RV_LOG(log::error, "no WebSocket adapter in this build: closing the connection");
        disconnect();
        return false;
    }
    const auto answer = make_ref<response>(1, 1, 101, false);
    answer->set_header("Upgrade", "websocket");
    answer->set_header("Connection", "Upgrade");
    answer->set_header("Sec-WebSocket-Accept",
                       ws_adapter::accept_key(incoming ? incoming->websocket_key : ""));
    respond(answer, false);
    bytes_stream->add(framing);
    m_switched = true;
    return true;
}

bool connection::upgrade_to_tls(const smart_ref<request>&, const respond_function& respond) {
    RV_LOG(log::debug, "upgrading http connection to tls");
    const smart_ref<rivlet::source> bytes_stream = stream();
    source::adapter* tls = bytes_stream ? source_adapters::make_tls_server() : nullptr;
    if (tls == nullptr) {
        RV_LOG(log::error, "no TLS adapter in this build: closing the connection");
        disconnect();
        return false;
    }
    const auto answer = make_ref<response>(1, 1, 101, false);
    answer->set_header("Connection", "Upgrade");
    answer->set_header("Upgrade", "TLS/1.0, HTTP/1.1");
    respond(answer, false);
    bytes_stream->add(tls);
    m_switched = true;
    return true;
}

void connection::hand_over(const smart_ref<sink>& target) {
    if (!target)
        return;
    for (const auto& attribute : attributes)
        target->attributes[attribute.first] = attribute.second;
    const smart_ref<rivlet::source> bytes_stream = stream();
    if (!bytes_stream)
        return;
    const smart_ref<connection> self(this);
    if (m_parsing) {
        // The target starts once the rest of this batch has gone to the new protocol.
        m_handover_target = target;
        m_handover_source = bytes_stream;
        sink::close();
        return;
    }
    target->run(bytes_stream);
    sink::close();
}

bool connection::count_head_bytes(std::size_t length) {
    m_head_bytes += length;
    if (m_head_bytes <= max_head_size)
        return true;
    if (!m_head_refused)
        RV_LOG(log::error, "message head longer than %zu bytes", max_head_size);
    refuse(431);
    return false;
}

void connection::refuse(std::uint16_t status) {
    if (m_head_refused)
        return;
    m_head_refused = true;
    m_handler->message_was_refused(smart_ref<connection>(this), status);
}

void connection::store_parsed_header() {
    // Counted before the empty-value rule: an empty second Host is still a second Host.
    if (!m_header_name.empty() && same_name(m_header_name, "Host"))
        ++m_host_fields;
    // A field sent twice keeps its last value, in any case of its name.
    if (!m_header_name.empty() && !m_header_value.empty())
        put_header(m_parsed_headers, m_header_name, m_header_value);
}

int connection::on_message_begin(http_parser* parser) {
    auto* self = static_cast<connection*>(parser->data);
    // Behind an answer that ended the connection nothing more is read as a request.
    if (self->m_disconnecting)
        return -1;
    RV_LOG(log::debug, "reading new message");
    parser->upgrade = 0;
    self->m_header_state = header_state::none;
    self->m_header_name.clear();
    self->m_header_value.clear();
    self->m_parsed_headers.clear();
    self->m_in_body = false;
    self->m_host_fields = 0;
    self->m_head_bytes = 0;
    self->m_head_refused = false;
    if (self->m_one_answer_at_a_time)
        self->set_idle(false);
    self->m_handler->message_will_begin(smart_ref<connection>(self));
    return 0;
}

int connection::on_url(http_parser* parser, const char* at, std::size_t length) {
    auto* self = static_cast<connection*>(parser->data);
    if (!self->count_head_bytes(length))
        return -1;
    return self->m_handler->uri_was_received(smart_ref<connection>(self), at, length);
}

int connection::on_header_field(http_parser* parser, const char* at, std::size_t length) {
    auto* self = static_cast<connection*>(parser->data);
    if (!self->count_head_bytes(length))
        return -1;
    // RFC 9112 section 5.1: a field name with white space (before its colon, or a line that begins
    // with it) is read by the parser as the name without it, by a front end perhaps not at all: the
    // message's framing is in doubt.
    if (parser->type == HTTP_REQUEST && std::memchr(at, ' ', length) != nullptr) {
        RV_LOG(log::error, "refusing a request: white space in a field name");
        self->refuse(400);
        return -1;
    }
    if (self->m_header_state == header_state::name) {
        self->m_header_name.append(at, length);
        return 0;
    }
    self->store_parsed_header();
    self->m_header_name.assign(at, length);
    self->m_header_value.clear();
    self->m_header_state = header_state::name;
    return 0;
}

int connection::on_header_value(http_parser* parser, const char* at, std::size_t length) {
    auto* self = static_cast<connection*>(parser->data);
    if (!self->count_head_bytes(length))
        return -1;
    if (self->m_header_state == header_state::value) {
        self->m_header_value.append(at, length);
        return 0;
    }
    self->m_header_value.assign(at, length);
    self->m_header_state = header_state::value;
    return 0;
}

int connection::on_headers_complete(http_parser* parser) {
    auto* self = static_cast<connection*>(parser->data);
    self->store_parsed_header();
    self->m_header_name.clear();
    self->m_header_value.clear();
    if (parser->type == HTTP_REQUEST && (parser->http_major != 1 || parser->http_minor > 1)) {
        RV_LOG(log::error, "refusing a request of HTTP/%u.%u", parser->http_major, parser->http_minor);
        self->refuse(505);
        return -1;
    }
    if (const char* fault = framing_fault(*parser)) {
        RV_LOG(log::error, "refusing a request: %s", fault);
        self->refuse(400);
        return -1;
    }
    self->m_in_body = self->parsed_body_expected();
    return self->m_handler->headers_were_received(smart_ref<connection>(self), self->m_parsed_headers);
}

int connection::on_body(http_parser* parser, const char* at, std::size_t length) {
    auto* self = static_cast<connection*>(parser->data);
    return self->m_handler->body_was_received(smart_ref<connection>(self), at, length);
}

int connection::on_message_complete(http_parser* parser) {
    auto* self = static_cast<connection*>(parser->data);
    self->m_in_body = false;
    const int result = self->m_handler->message_was_received(smart_ref<connection>(self));
    if (result == 0 && !self->m_switched &&
        (self->m_turn_over || self->reading_held() || self->output_backed_up()))
        http_parser_pause(parser, 1);
    return result;
}

void connection::hold_for_answer() {
    m_awaiting_answer = true;
}

void connection::answer_given() {
    // Answered with nothing behind: it waits for its peer again.
    if (m_held_at >= m_held.size())
        set_idle(true);
    if (!m_awaiting_answer)
        return;
    m_awaiting_answer = false;
    // Within the parse the message's end has not paused it yet; after it, the requests kept back
    // go on at the connection's next turn, never inside the handler that answered.
    if (m_parsing || m_waiting_turn)
        return;
    wait_for_next_turn();
}

void connection::wait_for_next_turn() {
    m_waiting_turn = true;
    const smart_ref<connection> self(this);
    const smart_ref<rivlet::source> bytes_stream = stream();
    if (!m_one_answer_at_a_time || !bytes_stream || bytes_stream->unsent_bytes() == 0)
        m_turn.wait(peer_key());
    else
        // Nothing runs after a close: the requests kept back go with the connection.
        bytes_stream->when_drained(0, [self] { self->m_turn.wait(self->peer_key()); });
    watch_for_close();
}

void connection::watch_for_close() {
    // Reading on while the requests wait: a peer's close (or reset) ends the connection and drops
    // them at once, where it would otherwise show only when their answers were sent. What comes
    // meanwhile is kept, up to a bound, then reading stops.
    const smart_ref<rivlet::source>& bytes_stream = stream();
    if (!m_one_answer_at_a_time || m_parsing || m_lingering || m_disconnecting || receiving() ||
        !bytes_stream || !bytes_stream->is_open() || m_held.size() - m_held_at >= max_held_while_waiting)
        return;
    recv_next();
}

const std::string& connection::peer_key() {
    if (m_peer_key.empty())
        m_peer_key = ip::peer_key(peer());
    return m_peer_key;
}

void connection::set_idle(bool idle) {
    const auto* socket = dynamic_cast<const rivlet::socket*>(stream().get());
    if (socket != nullptr && socket->handle())
        socket->handle()->set_idle(idle);
}

std::uint64_t connection::unsent_output_bound() const {
    return m_one_answer_at_a_time ? 0 : sink::unsent_output_bound();
}

void connection::drop_held_requests() {
    // The parse under way may be reading them: they go once it has stopped.
    if (m_parsing) {
        m_drop_held = true;
        return;
    }
    m_drop_held = false;
    m_held.clear();
    m_held.shrink_to_fit();
    m_held_at = 0;
}

void connection::end_turn() {
    m_turn_over = true;
}

void connection::take_turn() {
    m_waiting_turn = false;
    resume_reading();
}

bool connection::reading_held() const {
    // A lingering close reads until the peer stops, whatever held the requests back.
    return !m_lingering && (sink::reading_held() || m_awaiting_answer || m_waiting_turn);
}

void connection::resume_reading() {
    if (m_lingering) {
        continue_reading();
        return;
    }
    // A hold from outside (a password check) reads on at its release; the connection's own waits
    // read on at the answer or the turn.
    if (stopped_by_hold() || m_awaiting_answer || m_waiting_turn)
        return;
    if (m_held_at < m_held.size()) {
        if (!stream() || !stream()->is_open()) {
            m_held.clear();
            m_held_at = 0;
            return;
        }
        // Taken as read; a parse that stops again keeps the rest (hold).
        const unsigned char* rest = m_held.data() + m_held_at;
        const std::size_t count = m_held.size() - m_held_at;
        m_held_at = m_held.size();
        m_from_held = true;
        const bool parsed = process(rest, count);
        m_from_held = false;
        if (m_held_at >= m_held.size()) {
            m_held.clear();
            m_held_at = 0;
        }
        if (!parsed) {
            RV_LOG(log::debug, "process() returned an error...closing connection");
            disconnect();
            return;
        }
        if (reading_held())
            return;
    }
    continue_reading();
}

// The server.

namespace server {
smart_ref<connection> current_connection();
}

smart_ref<connection> connection::current() {
    return server::current_connection();
}

namespace server {

namespace {

struct server_state {
    std::map<std::int32_t, std::vector<smart_ref<binding>>> bindings;
    // A list: a connection that closes leaves its place without a walk over the others.
    std::list<smart_ref<connection>> connections;
    smart_ref<connection> current;
    std::uint32_t idle_timeout_ms = keep_alive_seconds * 1000;
    std::uint32_t head_deadline_ms = head_deadline_seconds * 1000;
    bool stopping = false;
    std::function<bool(const smart_ref<connection>&, const std::string&)> still_served;
    std::uint32_t body_allowance_ms = body_allowance_seconds * 1000;
    std::uint32_t body_bytes_per_second = min_body_bytes_per_second;
    std::uint32_t body_stall_ms = body_stall_seconds * 1000;
    std::uint32_t lingering_ms = lingering_close_ms;
    std::uint32_t lingering_quiet = lingering_quiet_ms;
    std::uint64_t lingering_bytes = max_lingering_bytes;
};

// Lives until the process ends.
server_state& state() {
    static auto* shared = new server_state;
    return *shared;
}

int ignore_body(const smart_ref<request>&, const char*, std::size_t, const connection::respond_function&) {
    return 0;
}

// The version of an answer the server makes itself: the request's when this server speaks it, else
// 1.1 (a request line that could not be read leaves 0.0).
std::uint16_t answer_minor(const connection& source) {
    return source.parsed_major() == 1 && source.parsed_minor() == 0 ? 0 : 1;
}

// Closes a connection that stays silent between requests, one whose request head does not arrive
// whole in time, and one whose request body comes too slowly; one timer per connection, moved on
// while the connection is busy.
class idle_watch : public object {
public:
    ~idle_watch() override = default;

    void start(const smart_ref<connection>& watched) {
        const smart_ref<runloop> loop = runloop::instance();
        last_activity = runloop::clock();
        timer = loop->create_timer(state().idle_timeout_ms);
        arm(watched, state().idle_timeout_ms);
    }
    void stop() {
        if (timer != nullptr)
            runloop::instance()->cancel(timer);
        timer = nullptr;
    }
    void arm(const smart_ref<connection>& watched, std::uint64_t interval) {
        static_cast<runloop::event*>(timer)->interval = interval;
        const smart_ref<idle_watch> self(this);
        runloop::instance()->schedule(timer, [self, watched](void*) { self->check(watched); });
    }
    // The watch fires no later than deadline.
    void due_by(const smart_ref<connection>& watched, std::int64_t deadline) {
        if (timer == nullptr)
            return;
        auto* event = static_cast<runloop::event*>(timer);
        if (event->scheduled && event->due <= deadline)
            return;
        if (event->scheduled)
            runloop::instance()->suspend(timer);
        arm(watched, static_cast<std::uint64_t>(std::max<std::int64_t>(deadline - runloop::clock(), 1)));
    }
    void head_began(const smart_ref<connection>& watched) {
        head_started = runloop::clock();
        due_by(watched, head_started + state().head_deadline_ms);
    }
    void body_began(const smart_ref<connection>& watched) {
        body_started = runloop::clock();
        body_bytes = 0;
        last_body_bytes = body_started;
        due_by(watched, body_deadline());
    }
    void body_arrived(std::size_t length) {
        body_bytes += length;
        last_body_bytes = runloop::clock();
    }
    // A body gets its allowance to begin and one more second for every body_bytes_per_second bytes
    // that came, so that a large document over a slow link gets through and a trickle does not; and
    // it may pause no longer than the stall time.
    std::int64_t body_deadline() const {
        const server_state& limits = state();
        const std::uint64_t rate = std::max<std::uint32_t>(limits.body_bytes_per_second, 1);
        const std::int64_t earned = static_cast<std::int64_t>(
            std::min<std::uint64_t>(body_bytes * 1000 / rate, std::numeric_limits<std::int32_t>::max()));
        return std::min(body_started + limits.body_allowance_ms + earned,
                        last_body_bytes + limits.body_stall_ms);
    }
    void check(const smart_ref<connection>& watched);
    // Answers 408 to a request that took too long and ends the connection.
    void time_out(const smart_ref<connection>& watched, const char* what);

    void* timer = nullptr;
    std::int64_t last_activity = 0;
    // When the head under way began, and the body under way; 0 while none is.
    std::int64_t head_started = 0;
    std::int64_t body_started = 0;
    std::uint64_t body_bytes = 0;
    std::int64_t last_body_bytes = 0;
};

} // namespace

binding::binding(std::string path, std::string content_type, request_factory make, body_handler on_body,
                 message_handler on_message)
    : path_pattern(std::move(path)), content_type_pattern(std::move(content_type)), factory(std::move(make)),
      body(std::move(on_body)), message(std::move(on_message)) {}

smart_ref<request> binding::default_factory(const smart_ref<connection>&, std::int32_t method,
                                            std::uint16_t major, std::uint16_t minor,
                                            const smart_ref<rivlet::uri>& target) {
    return make_ref<request>(method, major, minor, target);
}

void initialize() {
    state();
}

smart_ref<connection> current_connection() {
    return state().current;
}

std::size_t connection_count() {
    return state().connections.size();
}

void stop_taking_requests(
    std::function<bool(const smart_ref<connection>& source, const std::string& target)> still_served) {
    state().stopping = true;
    state().still_served = std::move(still_served);
}

void take_requests_again() {
    state().stopping = false;
    state().still_served = nullptr;
}

std::size_t requests_under_way() {
    std::size_t count = 0;
    for (const smart_ref<connection>& live : state().connections) {
        const auto* owner = dynamic_cast<const handler*>(live->owner().get());
        if ((owner != nullptr && owner->current_request) || live->sending())
            ++count;
    }
    return count;
}

void close_requests_under_way() {
    // Taken first: each close leaves the list.
    std::vector<smart_ref<connection>> under_way;
    for (const smart_ref<connection>& live : state().connections) {
        const auto* owner = dynamic_cast<const handler*>(live->owner().get());
        if ((owner != nullptr && owner->current_request) || live->sending())
            under_way.push_back(live);
    }
    for (const smart_ref<connection>& closing : under_way) {
        // The second does not wait for sends or a lingering read.
        closing->disconnect();
        closing->disconnect();
    }
}

void set_idle_timeout(std::uint32_t milliseconds) {
    state().idle_timeout_ms = milliseconds;
}

void set_head_deadline(std::uint32_t milliseconds) {
    state().head_deadline_ms = milliseconds;
}

void set_lingering_close(std::uint32_t milliseconds, std::uint32_t quiet_milliseconds, std::uint64_t bytes) {
    state().lingering_ms = milliseconds;
    state().lingering_quiet = quiet_milliseconds;
    state().lingering_bytes = bytes;
}

std::uint32_t lingering_ms() {
    return state().lingering_ms;
}

std::uint32_t lingering_quiet() {
    return state().lingering_quiet;
}

std::uint64_t lingering_bytes() {
    return state().lingering_bytes;
}

void set_body_timing(std::uint32_t allowance_ms, std::uint32_t bytes_per_second, std::uint32_t stall_ms) {
    state().body_allowance_ms = allowance_ms;
    state().body_bytes_per_second = bytes_per_second;
    state().body_stall_ms = stall_ms;
}

namespace {

void idle_watch::time_out(const smart_ref<connection>& watched, const char* what) {
    RV_LOG(log::debug, "closing a connection whose request %s came too slowly", what);
    head_started = 0;
    body_started = 0;
    auto* owner = static_cast<handler*>(watched->owner().get());
    owner->current_request = nullptr;
    const auto answer = make_ref<response>(1, answer_minor(*watched), 408, false);
    answer->set_header("Connection", "Close");
    answer->set_header("Content-Length", 0);
    watched->send(answer);
    watched->disconnect();
    // A close that waits for sends is forced on the next turn of the watch.
    if (timer != nullptr && watched->stream() && watched->stream()->is_open())
        arm(watched, state().idle_timeout_ms);
}

void idle_watch::check(const smart_ref<connection>& watched) {
    const std::int64_t now = runloop::clock();
    const std::int64_t idle_for = now - last_activity;
    const std::uint32_t limit = state().idle_timeout_ms;
    auto* owner = static_cast<handler*>(watched->owner().get());
    if (head_started != 0 && now - head_started >= static_cast<std::int64_t>(state().head_deadline_ms)) {
        time_out(watched, "head");
        return;
    }
    if (body_started != 0 && now >= body_deadline()) {
        time_out(watched, "body");
        return;
    }
    // A connection whose requests wait for an answer or for their turn is not idle.
    const bool waiting = owner->current_request || watched->reading_held();
    if (waiting || body_started != 0 || idle_for < static_cast<std::int64_t>(limit)) {
        std::int64_t left = waiting ? limit : limit - idle_for;
        if (head_started != 0)
            left = std::min<std::int64_t>(left, head_started + state().head_deadline_ms - now);
        if (body_started != 0)
            left = std::min<std::int64_t>(left, body_deadline() - now);
        arm(watched, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
        return;
    }
    RV_LOG(log::debug, "closing a connection idle for %lld ms", static_cast<long long>(idle_for));
    watched->disconnect();
    // A close that waits for sends is forced on the next turn of the watch.
    if (timer != nullptr && watched->stream() && watched->stream()->is_open())
        arm(watched, limit);
}

// The watch of a handler that make_connection made; null for any other.
idle_watch* watch_of(const handler& owner) {
    return static_cast<idle_watch*>(owner.watch.get());
}

void touch(const handler& owner) {
    if (idle_watch* idle = watch_of(owner))
        idle->last_activity = runloop::clock();
}

// True when the answer ends its connection: it says "close", or it is an HTTP/1.0 answer that does
// not say "keep-alive".
bool answer_closes(const response& answer) {
    std::string value = answer.header("Connection");
    std::transform(value.begin(), value.end(), value.begin(), ascii_lower);
    bool closes = false;
    bool keeps = false;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        std::string_view token(value.data() + start, end - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        closes = closes || token == "close";
        keeps = keeps || token == "keep-alive";
        start = end + 1;
    }
    return closes || (answer.version_major == 1 && answer.version_minor == 0 && !keeps);
}

} // namespace

smart_ref<connection> make_connection() {
    const auto per_connection = make_ref<handler>();
    const smart_ref<idle_watch> idle = make_ref<idle_watch>();
    per_connection->watch = idle;
    const auto made = make_ref<connection>(per_connection);
    made->answer_one_at_a_time();
    const auto listed = state().connections.insert(state().connections.end(), made);
    connection* key = made.get();
    made->on_close(nullptr, [key, idle, listed] {
        idle->stop();
        // Nobody reads the answers of what it pipelined: none is built.
        key->drop_held_requests();
        key->leave_turns();
        state().connections.erase(listed);
    });
    idle->start(made);
    return made;
}

void bind(std::int32_t method, const std::string& path_pattern, const std::string& content_type_pattern,
          binding::message_handler message) {
    state().bindings[method].push_back(make_ref<binding>(
        path_pattern, content_type_pattern, &binding::default_factory, &ignore_body, std::move(message)));
}

void bind(http::method verb, const std::string& path_pattern, const std::string& content_type_pattern,
          binding::message_handler message) {
    bind(static_cast<std::int32_t>(verb), path_pattern, content_type_pattern, std::move(message));
}

void bind_post(const std::string& path_pattern, const std::string& content_type_pattern,
               binding::request_factory factory, binding::body_handler body,
               binding::message_handler message) {
    state().bindings[static_cast<std::int32_t>(method::post)].push_back(make_ref<binding>(
        path_pattern, content_type_pattern, std::move(factory), std::move(body), std::move(message)));
}

smart_ref<binding> resolve(const smart_ref<connection>& source, const header_map& headers) {
    const std::int32_t verb = source->parsed_method();
    auto* owner = dynamic_cast<handler*>(source->owner().get());
    static const std::string none;
    const std::string& target = owner != nullptr ? owner->uri_text : none;
    const auto list = state().bindings.find(verb);
    if (list != state().bindings.end()) {
        const auto field = find_header(headers, "Content-Type");
        const std::string content_type = field == headers.end() ? std::string() : field->second;
        for (const smart_ref<binding>& candidate : list->second) {
            if (!route_matches(candidate->path_pattern, target))
                continue;
            if (candidate->content_type_pattern == "*" ||
                route_matches(candidate->content_type_pattern, content_type))
                return candidate;
        }
    }
    // The query may carry codes and tokens: only the path reaches the log.
    const std::string loggable = target.substr(0, target.find('?'));
    RV_LOG(log::error, "unable to find binding for method %d -> %s", verb, loggable.c_str());
    return nullptr;
}

// The handler.

void handler::process_will_begin(const smart_ref<connection>& source) {
    state().current = source;
    touch(*this);
}

void handler::message_will_begin(const smart_ref<connection>& source) {
    if (idle_watch* idle = watch_of(*this))
        idle->head_began(source);
    current_binding = nullptr;
    uri_text.clear();
}

int handler::uri_was_received(const smart_ref<connection>&, const char* bytes, std::size_t length) {
    RV_LOG(log::debug, "uri was received");
    uri_text.append(bytes, length);
    return 0;
}

int handler::headers_were_received(const smart_ref<connection>& source, const header_map& headers) {
    if (idle_watch* idle = watch_of(*this)) {
        idle->head_started = 0;
        if (source->parsed_body_expected())
            idle->body_began(source);
    }
    // RFC 9112 section 3.2: a 1.1 request names its host once, and no request names two.
    const std::size_t hosts = source->parsed_host_fields();
    if (hosts > 1 || (hosts == 0 && source->parsed_major() == 1 && source->parsed_minor() >= 1)) {
        RV_LOG(log::error, "refusing a request with %zu Host fields", hosts);
        message_was_refused(source, 400);
        return -1;
    }
    if (state().stopping && !(state().still_served && state().still_served(source, uri_text))) {
        RV_LOG(log::info, "refusing a request: the server is stopping");
        message_was_refused(source, 503);
        source->disconnect();
        return -1;
    }
    current_binding = resolve(source, headers);
    if (!current_binding) {
        // A request without a body leaves the connection as it was: the next one is read. One
        // with a body would have to be read to find the next, so its answer closes instead.
        if (answer_404(source, true))
            return 1;
        source->disconnect();
        return -1;
    }
    const std::uint16_t major = source->parsed_major();
    const std::uint16_t minor = source->parsed_minor();
    const smart_ref<rivlet::uri> target = target_uri(uri_text);
    current_request = current_binding->factory
                          ? current_binding->factory(source, source->parsed_method(), major, minor, target)
                          : nullptr;
    if (!current_request) {
        answer_404(source, false);
        source->disconnect();
        return -1;
    }
    current_request->set_headers(headers);
    if (current_request->expect == "100-continue")
        source->send(make_ref<response>(major, minor, 100, false));
    return 0;
}

int handler::body_was_received(const smart_ref<connection>& source, const char* bytes, std::size_t length) {
    if (idle_watch* idle = watch_of(*this))
        idle->body_arrived(length);
    // A piece behind an answer already given has no request to go to.
    if (!current_binding || !current_request || !current_binding->body)
        return 0;
    return current_binding->body(current_request, bytes, length, respond_function(source));
}

int handler::message_was_received(const smart_ref<connection>& source) {
    if (idle_watch* idle = watch_of(*this))
        idle->body_started = 0;
    // One request a turn: the next one the peer pipelined waits until other connections had theirs.
    source->end_turn();
    if (!current_binding || !current_request || !current_binding->message)
        return 0;
    const smart_ref<request> received = current_request;
    const int result = current_binding->message(received, respond_function(source));
    // Answered later: the requests behind it wait, so that the answers go out in their order.
    if (result == 0 && current_request == received)
        source->hold_for_answer();
    return result;
}

void handler::process_did_end(const smart_ref<connection>&) {
    state().current = nullptr;
}

void handler::connection_was_closed(const smart_ref<connection>&) {
    // The answer that ends the connection is its last: no 408 follows it while it closes.
    if (idle_watch* idle = watch_of(*this)) {
        idle->head_started = 0;
        idle->body_started = 0;
    }
}

void handler::message_was_refused(const smart_ref<connection>& source, std::uint16_t status) {
    const auto answer = make_ref<response>(1, answer_minor(*source), status, false);
    answer->set_header("Connection", "Close");
    answer->set_header("Content-Length", 0);
    source->send(answer);
}

void handler::respond(const smart_ref<connection>& source, const smart_ref<response>& answer, bool close) {
    // An answer that says the connection ends, ends it: nothing pipelined behind it runs. The last
    // answer says that it is.
    const bool last = close || (answer && answer_closes(*answer));
    if (last && answer) {
        if (!answer_closes(*answer))
            answer->set_header("Connection", "close");
        answer->remove_header("Keep-Alive");
    }
    source->send(answer);
    if (last)
        source->disconnect();
    current_request = nullptr;
    touch(*this);
}

connection::respond_function handler::respond_function(const smart_ref<connection>& source) {
    // The connection, and with it this handler, stays alive while the function is held. An answer
    // to an earlier request leaves a later one in place. A request that asked for the close (or an
    // HTTP/1.0 one that did not ask to be kept) ends the connection with its answer.
    const smart_ref<request> answered = current_request;
    const bool asked_close = !source->parsed_keep_alive();
    return [this, source, answered, asked_close](const smart_ref<response>& answer, bool close) {
        const smart_ref<request> later = current_request != answered ? current_request : nullptr;
        respond(source, answer, close || asked_close);
        if (later)
            current_request = later;
        else
            source->answer_given();
    };
}

bool handler::answer_404(const smart_ref<connection>& source, bool with_length) {
    static const std::string page = "<html>Error 404: Content Not Found</html>";
    const bool keep = with_length && !source->parsed_body_expected() && source->parsed_keep_alive();
    const auto answer = make_ref<response>(1, answer_minor(*source), 404, keep);
    if (!keep)
        answer->set_header("Connection", "Close");
    answer->set_header("Content-Type", "text/html");
    if (with_length)
        answer->set_header("Content-Length", static_cast<std::int64_t>(page.size()));
    // The answer to HEAD has no body, though its length says what GET would get.
    if (source->parsed_method() != static_cast<std::int32_t>(method::head))
        answer->write(page.data(), page.size());
    source->send(answer);
    return keep;
}

} // namespace server

} // namespace rivlet::http
