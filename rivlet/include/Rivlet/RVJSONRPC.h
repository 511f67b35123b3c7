// JSON-RPC 2.0: the connection that takes each received message as one JSON text and answers
// malformed requests, and the process-wide method table, notification table and connection list.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVSink.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rivlet::json {

// What a connection may send before its user admits it (connection::admit): its longest message, and
// how many messages and how many bytes of them in all. A bound of 0 leaves that measure free. A
// message past the count or the bytes closes the connection unread, telling the peer reason (over a
// WebSocket in a close frame of code policy_violation). Over a WebSocket every frame the peer sends
// counts as a message, its pings and pongs and each fragment too: what the framing answers itself
// costs as much as what reaches the reader.
struct allowance {
    std::size_t message_bytes = 0;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::string reason;
};

// The close status of a connection that sent more than its allowance.
constexpr std::uint16_t policy_violation = 1008;

class connection : public sink {
public:
    using reply_callback = std::function<void(smart_ref<value>)>;
    // Sends message as the reply of one request; with close the connection ends once it is out.
    using reply_function = std::function<void(smart_ref<value> message, bool close)>;

    connection();
    ~connection() override;

    // One message; false, which ends the connection, only for a text that breaks a bound of the
    // reader (nesting; on a connection with a message bound, max_message_values too) or one past the
    // allowance of a connection not yet admitted.
    bool process(const unsigned char* data, unsigned long long length) override;
    // Runs on the byte stream with the message bound set so far already in place.
    void run(const smart_ref<source>& stream) override;
    // The longest message the peer may send from now on (at most the framing's own bound): over a
    // WebSocket a longer one ends the connection from its frame's header, before it is read. A
    // connection with a bound also takes no message of more than max_message_values values.
    void limit_messages(std::size_t bytes);
    std::size_t message_limit() const { return m_message_limit; }
    // Holds the connection to bound until admit; what it has sent so far counts.
    void allow_until_admitted(const allowance& bound);
    // Lifts the allowance for good. A connection held to a message bound takes messages of up to
    // message_bytes from now on (never fewer than before).
    void admit(std::size_t message_bytes);
    bool admitted() const { return m_admitted; }
    using sink::send;
    // The message as compact JSON text in one send.
    virtual bool send(const smart_ref<value>& message);
    // Adds "jsonrpc" "2.0" and sends; the caller builds "method" and "params".
    bool send_notification(const smart_ref<value>& message);
    // Closes the byte stream, with notification, once the sends already queued are out.
    void close_after_sends();

    // The byte stream (the sink's source).
    const smart_ref<source>& stream() const { return sink::connection(); }

    // The connection whose request or notification is being dispatched, or null.
    static smart_ref<connection> current();

    // Reply callbacks of the client side by request id.
    std::map<std::int64_t, reply_callback> pending;

private:
    void lost_connection();

    // Sets the bound on the WebSocket framing of stream, where there is one.
    void apply_message_limit(const smart_ref<source>& stream) const;
    // Has the WebSocket framing of stream, where there is one, count the frames that end no message
    // against the allowance, or no longer.
    void count_frames(const smart_ref<source>& stream, bool count);
    // Counts a message of length bytes against the allowance; false, once the peer has been told, for
    // one past it.
    bool take_from_allowance(std::size_t length);
    // Tells the peer code and reason in a WebSocket close frame, where the stream has its framing.
    void send_close_frame(std::uint16_t code, const std::string& reason) const;

    std::size_t m_message_limit = 0; // 0: the framing's own
    allowance m_allowance;
    bool m_admitted = true;
    std::size_t m_messages_taken = 0;
    std::size_t m_bytes_taken = 0;
    std::shared_ptr<cookie> m_close_cookie;
    int m_sends_in_flight = 0;
    bool m_close_when_sent = false;
};

// The most values one message may hold (its members and elements and itself): more than any call of
// the protocol's users takes, and few enough that the tree of any message stays within a few
// megabytes however its text packs them.
constexpr std::size_t max_message_values = 65536;

// {"error": {"code": code, "message": text}}.
smart_ref<value> make_error(std::int64_t code, const std::string& text);
// A copy of a JSON-RPC message fit for the log: secret members, and the texts among parameters and
// results (passwords and tokens travel there by position), are replaced.
smart_ref<value> redacted_message(value& message);

namespace server {

using method_handler = std::function<void(smart_ref<value> params, connection::reply_function reply)>;
using notification_handler = std::function<void(smart_ref<value> params)>;

// Enters or replaces a method with its exact parameter count.
void bind(const std::string& name, std::int32_t count, method_handler handler);
void bind_notification(const std::string& name, std::int32_t count, notification_handler handler);
// Adds a connection to the list; it is held to the allowance of limit_new_connections until its user
// admits it (connection::admit).
void add_connection(const smart_ref<connection>& added);
// The allowance of a connection added from now on; the default leaves every bound free.
void limit_new_connections(const allowance& bound);
// The live connections, in the order they were added (broadcasts go to them).
std::vector<smart_ref<connection>> connections();
// Replies the status and its text as an error and closes the connection after sending.
void reply_error(const connection::reply_function& reply, status code);
bool validate_request(value& message);
void route_request(const smart_ref<value>& request, const connection::reply_function& reply);
void route_notification(const smart_ref<value>& message);
// Creates the process-wide tables; platform::initialize calls it.
void initialize();

} // namespace server

} // namespace rivlet::json
