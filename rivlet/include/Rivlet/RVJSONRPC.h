// JSON-RPC 2.0: the connection that takes each received message as one JSON text and answers
// malformed requests, and the process-wide method table, notification table and connection list.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVSink.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rivlet::json {

class connection : public sink {
public:
    using reply_callback = std::function<void(smart_ref<value>)>;
    // Sends message as the reply of one request; with close the connection ends once it is out.
    using reply_function = std::function<void(smart_ref<value> message, bool close)>;

    connection();
    ~connection() override;

    // One message; always true, so the sink keeps reading.
    bool process(const unsigned char* data, unsigned long long length) override;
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

    std::shared_ptr<cookie> m_close_cookie;
    int m_sends_in_flight = 0;
    bool m_close_when_sent = false;
};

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
void add_connection(const smart_ref<connection>& added);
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
