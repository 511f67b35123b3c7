// HTTP/1.x messages, the connection that parses a byte stream into them and writes them back, and
// the process-wide HTTP server: bindings by method, path pattern and content-type pattern.
#pragma once

#include "Rivlet/RVObject.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVSink.h"
#include "Rivlet/RVURI.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct http_parser;
struct http_parser_settings;

namespace rivlet::http {

// Method numbers of requests and bindings. The names of 0 to 25 are method_name's; the parser's own
// numbering is translated into these.
enum class method : std::int32_t {
    delete_method = 0,
    get = 1,
    head = 2,
    post = 3,
    put = 4,
    connect = 5,
    options = 6,
    trace = 7,
};

// The reason phrase of a status code (RFC 9110's); "Error" for codes this system has no use for.
std::string status_text(std::uint16_t code);
// The text of a method number, "<unknown>" outside 0..25.
std::string method_name(std::int32_t number);
// The method number of a method text; -1 for a text that is not one of method_name's.
std::int32_t method_number(const std::string& name);

// True when pattern occurs anywhere in text: "*" stands for any run of characters, "?" for exactly
// one, every other character for itself.
bool wildcard_search(const std::string& pattern, const std::string& text);

// Field names compare without regard to the case of their ASCII letters.
struct field_name_less {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Header fields by name, one field per name whatever the case of its letters, spelled as last stored;
// they iterate (and go on the wire) in the order of their names without regard to case. A look-up
// costs the same however many fields there are.
using header_map = std::map<std::string, std::string, field_name_less>;

// The entry of name in headers, whatever the case of its letters.
header_map::const_iterator find_header(const header_map& headers, const std::string& name);
// Stores the field under the name as spelled here, replacing the one of the same name in any case.
void put_header(header_map& headers, const std::string& name, const std::string& value);

// A message head as text for the log: the values of credential fields are replaced.
std::string redacted_head(const std::string& head);

class connection;

class message : public object {
public:
    message() = default;
    ~message() override = default;

    // Stores the pair, replacing a field of the same name in any case; "Content-Length",
    // "Content-Type", "Upgrade" and "Sec-WebSocket-Key" also set their fields.
    virtual void set_header(const std::string& name, const std::string& value);
    // Stores the decimal text; only "Content-Length" also sets its field.
    virtual void set_header(const std::string& name, std::int64_t value);
    virtual void set_headers(const header_map& fields);
    // The value, empty when absent.
    virtual std::string header(const std::string& name) const;
    // 1 when a field was removed, else 0.
    virtual std::size_t remove_header(const std::string& name);
    // Appends to the body.
    virtual void write(const void* bytes, std::size_t length);
    virtual void write_start_line(connection& target) = 0;
    // One send of the whole body; nothing for an empty body.
    virtual void send_body(connection& target);

    void set_header(const std::string& name, const char* value) { set_header(name, std::string(value)); }
    void set_header(const std::string& name, int value) {
        set_header(name, static_cast<std::int64_t>(value));
    }

    std::uint16_t version_major = 1;
    std::uint16_t version_minor = 1;
    header_map headers;
    std::string content_type = "text/plain";
    std::int32_t content_length = 0;
    std::string upgrade;
    std::string websocket_key;
    bool keep_alive = false;
    std::string body;

protected:
    void store_header(const std::string& name, const std::string& value);
};

class response;

class request : public message {
public:
    using headers_handler = std::function<void(const smart_ref<response>&)>;
    using body_data_handler =
        std::function<void(const smart_ref<response>&, const unsigned char*, std::size_t)>;
    using response_handler = std::function<void(const smart_ref<response>&)>;

    // Keep alive exactly for version 1.1.
    request(std::int32_t method, std::uint16_t major, std::uint16_t minor,
            const smart_ref<rivlet::uri>& target);
    ~request() override = default;

    // Also "Host", "Expect" and "Authorization" with its Basic credentials.
    void set_header(const std::string& name, const std::string& value) override;
    using message::set_header;
    void set_headers(const header_map& fields) override;
    void write_start_line(connection& target) override;

    void notify_headers(const smart_ref<response>& answer);
    void notify_body_data(const smart_ref<response>& answer, const unsigned char* bytes, std::size_t length);
    void notify_response(const smart_ref<response>& answer);
    void set_headers_handler(headers_handler handler) { m_headers_handler = std::move(handler); }
    void set_body_data_handler(body_data_handler handler) { m_body_data_handler = std::move(handler); }
    void set_response_handler(response_handler handler) { m_response_handler = std::move(handler); }

    std::int32_t redirect_limit = 3;
    std::int32_t redirect_count = 0;
    std::int32_t method_number;
    smart_ref<rivlet::uri> uri;
    bool response_started = false;
    std::string host;
    std::string expect;
    std::string authorization;
    std::string user;
    std::string password;

private:
    headers_handler m_headers_handler;
    body_data_handler m_body_data_handler;
    response_handler m_response_handler;
};

class response : public message {
public:
    response(std::uint16_t major, std::uint16_t minor, std::uint16_t status, bool keep_alive);
    ~response() override = default;

    void write_start_line(connection& target) override;
    // "Date", and with keep alive "Connection" and "Keep-Alive".
    void add_default_headers();

    std::uint16_t status;
};

// The sink that parses HTTP/1.x in both directions and writes messages back. It does not know
// whether it serves or requests: every parser event goes to its handler.
class connection : public sink {
public:
    using respond_function = std::function<void(const smart_ref<response>&, bool close)>;

    class handler : public object {
    public:
        ~handler() override = default;
        virtual void process_will_begin(const smart_ref<connection>& source) = 0;
        virtual void message_will_begin(const smart_ref<connection>& source) = 0;
        virtual int uri_was_received(const smart_ref<connection>& source, const char* bytes,
                                     std::size_t length) = 0;
        // 0 go on, 1 no body follows, anything else stops the parse.
        virtual int headers_were_received(const smart_ref<connection>& source, const header_map& headers) = 0;
        virtual int body_was_received(const smart_ref<connection>& source, const char* bytes,
                                      std::size_t length) = 0;
        virtual int message_was_received(const smart_ref<connection>& source) = 0;
        virtual void process_did_end(const smart_ref<connection>& source) = 0;
        virtual void connection_was_closed(const smart_ref<connection>& source) = 0;
        // The head of an incoming message broke a size bound (431), or its framing is ambiguous or
        // unreadable (400). The parse stops after this and the connection closes; a handler may
        // answer first.
        virtual void message_was_refused(const smart_ref<connection>& source, std::uint16_t status);
    };

    // The most bytes of request target and header fields one message head may carry.
    static constexpr std::size_t max_head_size = 64 * 1024;

    explicit connection(const smart_ref<handler>& owner);
    ~connection() override;

    using sink::send;
    // Writes the head of the message and sends it together with the body, in one send.
    void send(const smart_ref<message>& outgoing);
    // Sends and empties the output stream.
    void flush();
    // Sends bytes through the sink; a disconnect waits until they are out.
    void send_bytes(const std::string& bytes);
    bool process(const unsigned char* data, unsigned long long length) override;
    // Parses the requests kept back while the output was above its bound, or while a request waited
    // for its answer, then reads on.
    void resume_reading() override;
    // No read while a request waits for its answer.
    bool reading_held() const override;
    // The server's: the message just parsed is answered later, so the requests behind it are neither
    // parsed nor read until it is (answers go out in the order of their requests, and an answer that
    // ends the connection leaves none behind it run).
    void hold_for_answer();
    void answer_given();
    // The server's: the message just parsed was this connection's turn; the requests it pipelined
    // behind it wait until the server gives it the next (take_turn), in the order of the peers' costs
    // (peers::turns).
    void end_turn();
    void take_turn();
    // The server's, once the connection has closed: it waits for no turn.
    void leave_turns() { m_turn.leave(); }
    // The server's: the next request, pipelined or read later, is parsed only once the peer's socket
    // has taken the last answer whole, so that a peer that reads nothing has one answer built for it
    // and no more. Without this, reading stops at sink::max_unsent_output.
    void answer_one_at_a_time() { m_one_answer_at_a_time = true; }
    std::uint64_t unsent_output_bound() const override;
    // The server's, once the connection has closed: the requests it pipelined are dropped unparsed.
    void drop_held_requests();
    // The key its peer's connections count under (rivlet::ip::peer_key); empty for none.
    const std::string& peer_key();
    // The most bytes a connection whose requests wait reads and keeps for them.
    static constexpr std::size_t max_held_while_waiting = 64 * 1024;
    // Tells the handler, then closes the source once the sends already queued are out; a request whose
    // body is still arriving is read on and dropped first, within bounds (server::lingering_close_ms).
    // A second disconnect closes at once.
    void disconnect() override;
    bool upgrade_to_ws(const smart_ref<request>& incoming, const respond_function& respond);
    bool upgrade_to_tls(const smart_ref<request>& incoming, const respond_function& respond);
    // Moves the byte stream and this connection's attributes to target; this connection closes as a
    // sink. Bytes read behind the message that switched protocols reach target first.
    void hand_over(const smart_ref<sink>& target);

    // The server connection whose bytes are being parsed right now, or null.
    static smart_ref<connection> current();

    // The message being parsed: method number (as method_number gives it; -1 for an unknown one)
    // and version.
    std::int32_t parsed_method() const;
    std::uint16_t parsed_major() const;
    std::uint16_t parsed_minor() const;
    // The status code of the response being parsed; 0 while parsing a request.
    std::uint16_t parsed_status() const;
    // How many "Host" fields the message being parsed carried, whatever their case or value.
    std::size_t parsed_host_fields() const { return m_host_fields; }
    // After its head: whether the message being parsed announced a body (a length above 0, or
    // chunks), and whether its sender keeps the connection open behind it.
    bool parsed_body_expected() const;
    bool parsed_keep_alive() const;
    const smart_ref<handler>& owner() const { return m_handler; }
    // The byte stream (the sink's source); null once closed as a sink or handed over.
    const smart_ref<rivlet::source>& stream() const { return sink::connection(); }
    // Whether bytes given to send are not yet out.
    bool sending() const { return m_sends_in_flight > 0; }

    // Text of the head being written; start lines append here.
    std::string output;

private:
    static int on_message_begin(http_parser* parser);
    static int on_url(http_parser* parser, const char* at, std::size_t length);
    static int on_header_field(http_parser* parser, const char* at, std::size_t length);
    static int on_header_value(http_parser* parser, const char* at, std::size_t length);
    static int on_headers_complete(http_parser* parser);
    static int on_body(http_parser* parser, const char* at, std::size_t length);
    static int on_message_complete(http_parser* parser);

    // Closes once the answers are out: at once, or after a lingering read when the peer may still be
    // sending the body of the request it was answered for.
    void close_after_answers();
    // Starts the lingering read; false when the connection closes at once instead.
    bool linger();
    // Closes a lingering connection whose time is up, or looks again when it will be.
    void check_linger();
    bool count_head_bytes(std::size_t length);
    void store_parsed_header();
    // Tells the handler once per message that the head was refused with status.
    void refuse(std::uint16_t status);
    // Keeps the bytes behind a paused parse for resume_reading.
    void hold(const unsigned char* rest, std::size_t count);
    // Waits for the next turn, once the last answer has been taken when answers go one at a time.
    void wait_for_next_turn();
    // Reads on while requests wait, so that a close is seen; what comes is kept for their turns.
    void watch_for_close();
    // Lets go of the capacity a large answer left in output.
    void release_output();
    // Tells the peers' counts whether the connection waits for its peer or works for it.
    void set_idle(bool idle);

    enum class header_state { none, name, value };

    std::unique_ptr<http_parser> m_parser;
    std::unique_ptr<http_parser_settings> m_settings;
    std::string m_header_name;
    std::string m_header_value;
    header_state m_header_state = header_state::none;
    header_map m_parsed_headers;
    std::size_t m_host_fields = 0;
    smart_ref<handler> m_handler;
    std::size_t m_head_bytes = 0;
    bool m_head_refused = false;
    bool m_parsing = false;
    bool m_switched = false;
    smart_ref<sink> m_handover_target;
    smart_ref<rivlet::source> m_handover_source;
    // Received bytes behind a paused parse, from m_held_at on.
    std::vector<unsigned char> m_held;
    std::size_t m_held_at = 0;
    int m_sends_in_flight = 0;
    bool m_awaiting_answer = false;
    bool m_turn_over = false;
    bool m_waiting_turn = false;
    bool m_disconnecting = false;
    bool m_close_when_sent = false;
    bool m_one_answer_at_a_time = false;
    bool m_drop_held = false;
    // The bytes being parsed are held ones, at the connection's turn.
    bool m_from_held = false;
    std::string m_peer_key;
    peers::turn_waiter m_turn{[this] {
        const smart_ref<connection> self(this);
        take_turn();
    }};
    // The request being parsed has announced a body that has not ended yet.
    bool m_in_body = false;
    // Reading on after the last answer, dropping what comes: the bytes dropped, when the reading
    // began and when bytes came last (run-loop clock), and the timer that ends it.
    bool m_lingering = false;
    std::uint64_t m_dropped = 0;
    std::int64_t m_linger_began = 0;
    std::int64_t m_linger_heard = 0;
    void* m_linger_timer = nullptr;
};

namespace server {

class binding : public object {
public:
    // Given the connection the request arrived on, besides its start line.
    using request_factory = std::function<smart_ref<request>(
        const smart_ref<connection>& source, std::int32_t method, std::uint16_t major, std::uint16_t minor,
        const smart_ref<rivlet::uri>& target)>;
    using body_handler = std::function<int(const smart_ref<request>&, const char* bytes, std::size_t length,
                                           const connection::respond_function&)>;
    using message_handler =
        std::function<int(const smart_ref<request>&, const connection::respond_function&)>;

    binding(std::string path, std::string content_type, request_factory factory, body_handler body,
            message_handler message);
    ~binding() override = default;

    // A plain request of the start line; it keeps no connection.
    static smart_ref<request> default_factory(const smart_ref<connection>& source, std::int32_t method,
                                              std::uint16_t major, std::uint16_t minor,
                                              const smart_ref<rivlet::uri>& target);

    std::string path_pattern;
    std::string content_type_pattern;
    request_factory factory;
    body_handler body;
    message_handler message;
};

// The per-connection state of the server.
class handler : public connection::handler {
public:
    handler() = default;
    ~handler() override = default;
    void process_will_begin(const smart_ref<connection>& source) override;
    void message_will_begin(const smart_ref<connection>& source) override;
    int uri_was_received(const smart_ref<connection>& source, const char* bytes, std::size_t length) override;
    int headers_were_received(const smart_ref<connection>& source, const header_map& headers) override;
    int body_was_received(const smart_ref<connection>& source, const char* bytes,
                          std::size_t length) override;
    int message_was_received(const smart_ref<connection>& source) override;
    void process_did_end(const smart_ref<connection>& source) override;
    void connection_was_closed(const smart_ref<connection>& source) override;
    void message_was_refused(const smart_ref<connection>& source, std::uint16_t status) override;

    // Sends the response on source, disconnects it when close is set, and drops the current request.
    void respond(const smart_ref<connection>& source, const smart_ref<response>& answer, bool close);
    connection::respond_function respond_function(const smart_ref<connection>& source);

    std::string uri_text;
    smart_ref<binding> current_binding;
    smart_ref<request> current_request;
    // What closes the connection when it stays idle or a request head comes late; make_connection
    // sets it, other handlers have none.
    smart_ref<object> watch;

private:
    // Sends the 404; true when it keeps the connection open for the next request.
    bool answer_404(const smart_ref<connection>& source, bool with_length);
};

// Bounds the keep-alive time announces; a connection silent this long between requests is closed.
constexpr std::uint32_t keep_alive_seconds = 10;
// A connection parses one request a turn. Those that pipelined more wait in line, and each pass of
// the run loop, after the sockets' own work, gives up to this many of them their next turn: a new
// client is answered while many others pipeline requests, whatever their number. A pass gives no
// further turn once its turns took turn_time_per_pass_ms (it gives one at least): requests that cost
// much each are not run sixteen in a row while the sockets wait. The peers' home keeps the order
// (peers::turns), which the WebSocket reader's messages share.
constexpr std::size_t turns_per_pass = peers::turns_per_pass;
constexpr std::uint32_t turn_time_per_pass_ms = peers::turn_time_per_pass_ms;

// A new server connection, in the list of live connections until it closes. The caller runs it.
smart_ref<connection> make_connection();
void bind(std::int32_t method, const std::string& path_pattern, const std::string& content_type_pattern,
          binding::message_handler message);
void bind(http::method verb, const std::string& path_pattern, const std::string& content_type_pattern,
          binding::message_handler message);
void bind_post(const std::string& path_pattern, const std::string& content_type_pattern,
               binding::request_factory factory, binding::body_handler body,
               binding::message_handler message);
// The first binding of the parsed method whose patterns match the handler's target and the
// "Content-Type" field; null when none does.
smart_ref<binding> resolve(const smart_ref<connection>& source, const header_map& headers);
// The live server connections, in creation order.
std::size_t connection_count();
// For a stop: from now on a request whose head arrives is answered 503 and its connection closed, unless
// still_served takes it (given its connection and request target). Requests already taken in are
// answered as usual.
void stop_taking_requests(
    std::function<bool(const smart_ref<connection>& source, const std::string& target)> still_served);
// Ends stop_taking_requests: requests are served again.
void take_requests_again();
// The live server connections with a request taken in and not yet answered, or an answer not yet out.
std::size_t requests_under_way();
// For the end of a stop that waited for them no longer: closes those connections now, unanswered, so
// that their requests let go of what they hold (the spool file of a document still coming).
void close_requests_under_way();
// How long a connection may stay silent between requests; keep_alive_seconds unless changed.
void set_idle_timeout(std::uint32_t milliseconds);
// A request head must arrive whole within this time of its first byte, else the answer is 408 and
// the connection closes: a head that trickles in would hold its descriptor for ever.
constexpr std::uint32_t head_deadline_seconds = 10;
// head_deadline_seconds unless changed.
void set_head_deadline(std::uint32_t milliseconds);
// A request body has body_allowance_seconds from the end of its head, and one second more for
// every min_body_bytes_per_second bytes that came: a large document over a slow link gets through
// (at any average above that rate), a body that trickles in does not. Besides, it may pause no longer
// than body_stall_seconds. Either miss is answered 408 and the connection closes.
constexpr std::uint32_t body_allowance_seconds = 20;
constexpr std::uint32_t min_body_bytes_per_second = 500;
constexpr std::uint32_t body_stall_seconds = 60;
// Those three, in milliseconds and bytes a second, unless changed.
void set_body_timing(std::uint32_t allowance_ms, std::uint32_t bytes_per_second, std::uint32_t stall_ms);
// A connection that ends while its peer may still be sending the request it was answered for (an
// answer that refuses the body: 413, the 404 of a POST, a 408) reads on and drops what comes until the
// peer closes or has sent nothing for lingering_quiet_ms, for at most lingering_close_ms and
// max_lingering_bytes in all, then closes. A close with bytes unread resets the connection, and a peer
// still sending would lose the answer it is owed; the bounds keep a peer from holding the connection,
// which counts against the peer's share meanwhile (nginx's lingering close).
constexpr std::uint32_t lingering_close_ms = 5000;
constexpr std::uint32_t lingering_quiet_ms = 1000;
constexpr std::uint64_t max_lingering_bytes = 1024 * 1024;
// Those three, unless changed.
void set_lingering_close(std::uint32_t milliseconds, std::uint32_t quiet_milliseconds, std::uint64_t bytes);
// Creates the server's process-wide state; platform::initialize calls it.
void initialize();

} // namespace server

} // namespace rivlet::http
