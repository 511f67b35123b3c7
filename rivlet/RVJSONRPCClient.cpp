// The JSON-RPC client: requests with process-wide ids, the reply decoder, and the close handlers that
// every new connection registers again, so that each loss fails the outstanding requests once.
#include "Rivlet/RVJSONRPCClient.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <atomic>
#include <limits>
#include <utility>

namespace rivlet::json {

namespace {

// Shared by every client of the process, so that the first request of a process has id 1.
std::atomic<std::int32_t> request_counter{0};

const char* const lost_connection_text = "Lost connection";

status saturated_status(std::int64_t code) {
    if (code < std::numeric_limits<status>::min())
        return std::numeric_limits<status>::min();
    if (code > std::numeric_limits<status>::max())
        return std::numeric_limits<status>::max();
    return static_cast<status>(code);
}

} // namespace

client::client() : m_connection(make_ref<connection>()) {}

client::~client() {
    // The handlers refer to this client: they go before it does.
    m_close_registration.reset();
    m_lost_registration.reset();
}

bool client::is_connected() const {
    const smart_ref<source>& stream = m_connection->stream();
    return stream && stream->is_open();
}

void client::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    const smart_ref<client> self(this);
    m_connection->connect(target, [self, completion = std::move(completion)](status result) {
        if (result == error::none)
            self->watch_connection();
        if (completion)
            completion(result);
    });
}

void client::on_close(close_handler handler) {
    m_close_handler = std::move(handler);
    m_close_registration.reset();
    if (is_connected())
        watch_connection();
}

// The connection empties its close handlers each time it closes; a new connection needs them again.
// The lost-request handler comes first, so callers hear of their requests before the close.
void client::watch_connection() {
    m_lost_registration.reset();
    m_close_registration.reset();
    m_connection->on_close(&m_lost_registration, [this] { fail_pending(); });
    if (m_close_handler)
        m_connection->on_close(&m_close_registration, [this] {
            const close_handler handler = m_close_handler;
            if (handler)
                handler();
        });
}

void client::fail_pending() {
    std::map<std::int64_t, connection::reply_callback> outstanding;
    outstanding.swap(m_connection->pending);
    const smart_ref<value> error = make_error(error::internal_error, lost_connection_text);
    for (auto& entry : outstanding)
        if (entry.second)
            entry.second(error);
}

bool client::request(const std::string& method, const smart_ref<value>& params, reply_callback callback) {
    if (!is_connected()) {
        runloop::instance()->dispatch([callback = std::move(callback)] {
            if (callback)
                callback(error::internal_error, lost_connection_text, make_value());
        });
        return false;
    }
    const smart_ref<value> message = make_object();
    (*message)["method"]->assign(value(method));
    if (params)
        (*message)["params"]->assign(*params);
    const std::int32_t id = ++request_counter;
    (*message)["jsonrpc"]->assign(value("2.0"));
    (*message)["id"]->assign(value(id));

    // A reply and a loss may both reach a request (the connection's own loss handler answers too):
    // the caller hears only the first.
    auto answered = std::make_shared<bool>(false);
    m_connection->pending[id] = [answered, callback](smart_ref<value> reply_message) {
        if (*answered)
            return;
        *answered = true;
        if (callback)
            client::reply(*reply_message, callback);
    };
    if (!m_connection->send(message)) {
        RV_LOG(log::error, "unable to send request");
        m_connection->pending.erase(id);
        runloop::instance()->dispatch([callback = std::move(callback)] {
            if (callback)
                callback(error::internal_error, lost_connection_text, make_value());
        });
        return false;
    }
    return true;
}

void client::bind_notification(const std::string& method, server::notification_handler handler) {
    server::bind_notification(method, 1, std::move(handler));
}

// An error whose code is no integer, or 0, is still an error: it must never read as success.
void client::reply(value& message, const reply_callback& callback) {
    const bool failed =
        message.type() == object_type && message.has_key("error") && message["error"]->type() != null_type;
    if (!failed) {
        const smart_ref<value> result =
            message.type() == object_type && message.has_key("result") ? message["result"] : make_value();
        callback(error::none, std::string(), result);
        return;
    }
    const smart_ref<value> error = message["error"];
    status code = error::internal_error;
    std::string text;
    if (error->type() == object_type) {
        if (error->has_key("code") && (*error)["code"]->type() == integer_type)
            code = saturated_status((*error)["code"]->as_integer());
        if (code == error::none)
            code = error::internal_error;
        if (error->has_key("message") && (*error)["message"]->type() == string_type)
            text = (*error)["message"]->as_string();
    }
    callback(code, text, make_value());
}

} // namespace rivlet::json
