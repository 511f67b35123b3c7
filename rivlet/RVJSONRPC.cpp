// JSON-RPC 2.0 over a sink: telling requests, notifications and replies apart, the method table
// with exact parameter counts, the error replies of the protocol, and the list of live connections.
#include "Rivlet/RVJSONRPC.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVWebSocket.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace rivlet::json {

namespace {

// Per-method record kept in the request table: count is the exact number of parameters
// route_request accepts, and a negative count makes every call to that method fail with -32602.
struct method_entry {
    std::int32_t count = 0;
    server::method_handler handler;
};

struct notification_entry {
    std::int32_t count = 0;
    server::notification_handler handler;
};

// Shared by every connection in the process; current names the connection whose request is being
// dispatched, and new_connections is the allowance handed to each connection added later.
struct server_state {
    std::map<std::string, method_entry> methods;
    std::map<std::string, notification_entry> notifications;
    std::vector<smart_ref<connection>> connections;
    smart_ref<connection> current;
    allowance new_connections;
};

// Lives until the process ends.
server_state& state() {
    static auto* shared = new server_state;
    return *shared;
}

// Member names whose values are secrets wherever they stand.
constexpr const char* secret_words[] = {"password", "token", "secret", "authorization", "credential"};

// The key is taken by value so lowering its case leaves the caller's string alone; matching is by
// substring, so "refresh_token" or "X-Auth-Token" both count through "token".
bool secret_key(std::string key) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(secret_words), std::end(secret_words),
                       [&key](const char* word) { return key.find(word) != std::string::npos; });
}

// An address can carry a secret in its query ("gcp://accounts?refresh_token=..."): the text after the
// '?' goes when it names one.
bool names_secret(const std::string& text) {
    const std::size_t query = text.find('?');
    // The checked text starts at the '?' and runs to the end, so any parameter name or value there
    // containing a secret word marks the whole query.
    return query != std::string::npos && secret_key(text.substr(query));
}

// Once a member named "params" or "result" is passed, payload stays true below it and every string
// element of an array becomes "<redacted>", while strings held directly by object members are kept
// unless their key or query names a secret: {"params":["bob","pw"]} gives two redactions,
// {"params":{"user":"bob"}} keeps "bob".
smart_ref<value> redacted_copy(value& source, bool payload) {
    if (source.type() == object_type) {
        auto copy = make_object();
        for (const std::string& key : source.keys()) {
            if (secret_key(key))
                (*copy)[key]->assign(value("<redacted>"));
            else
                (*copy)[key]->assign(
                    *redacted_copy(*source[key], payload || key == "params" || key == "result"));
        }
        return copy;
    }
    if (source.type() == array_type) {
        auto copy = make_array();
        for (std::size_t i = 0; i < source.size(); ++i) {
            const smart_ref<value> element = source.element(i);
            if (payload && element->type() == string_type)
                copy->push_back(make_value("<redacted>"));
            else
                copy->push_back(redacted_copy(*element, payload));
        }
        return copy;
    }
    auto copy = make_value();
    copy->assign(source);
    if (source.type() == string_type) {
        const std::string text = source.as_string();
        if (names_secret(text))
            copy->assign(value(text.substr(0, text.find('?') + 1) + "<redacted>"));
    }
    return copy;
}

// A params that is neither array nor object counts as zero, so only a method bound with count 0
// accepts such a request.
std::size_t parameter_count(value& params) {
    const std::int32_t type = params.type();
    return type == array_type || type == object_type ? params.size() : 0;
}

} // namespace

// Builds only {"error":{"code","message"}}; the caller adds "id" and "jsonrpc", as process does
// for -32600 and the reply function does for routed requests.
smart_ref<value> make_error(std::int64_t code, const std::string& text) {
    auto error = make_object();
    auto body = (*error)["error"];
    (*body)["code"]->assign(value(static_cast<long long>(code)));
    (*body)["message"]->assign(value(text));
    return error;
}

smart_ref<value> redacted_message(value& message) {
    return redacted_copy(message, false);
}

// Connections.

connection::connection() {
    // The registration is tied to m_close_cookie, which the destructor resets.
    on_close(&m_close_cookie, [this] { lost_connection(); });
}

connection::~connection() {
    RV_LOG(log::debug, "%s", "");
    // The framing may outlive this connection in its stream.
    count_frames(stream(), false);
    m_close_cookie.reset();
    pending.clear();
}

smart_ref<connection> connection::current() {
    return state().current;
}

// The limit and the frame check go on the stream before sink::run, so the first frame read is
// already bounded and counted.
void connection::run(const smart_ref<source>& stream) {
    apply_message_limit(stream);
    count_frames(stream, true);
    sink::run(stream);
}

void connection::limit_messages(std::size_t bytes) {
    m_message_limit = bytes;
    apply_message_limit(stream());
}

// Until admit is called, every message counts against bound; a zero field in bound leaves that
// measure unlimited.
void connection::allow_until_admitted(const allowance& bound) {
    m_allowance = bound;
    m_admitted = false;
    if (bound.message_bytes != 0)
        limit_messages(bound.message_bytes);
}

// The message limit is only raised, never lowered, and stays unlimited if none was set: with a
// limit of 4096, admit(65536) gives 65536, while admit(1024) keeps 4096.
void connection::admit(std::size_t message_bytes) {
    m_admitted = true;
    m_allowance = allowance();
    if (m_message_limit != 0 && m_message_limit < message_bytes)
        limit_messages(message_bytes);
}

// Counts are compared strictly: with messages set to 10, the tenth call still passes and the
// eleventh sends the close frame and returns false, which ends processing of that message.
bool connection::take_from_allowance(std::size_t length) {
    if (m_admitted)
        return true;
    ++m_messages_taken;
    m_bytes_taken += length;
    const bool over_count = m_allowance.messages != 0 && m_messages_taken > m_allowance.messages;
    const bool over_bytes = m_allowance.bytes != 0 && m_bytes_taken > m_allowance.bytes;
    if (!over_count && !over_bytes)
        return true;
    const smart_ref<endpoint> from = peer();
    RV_LOG_LIMITED(log::warning, "closing the connection of %s: %zu messages of %zu bytes in all, %s",
                   from ? from->to_string().c_str() : "a peer", m_messages_taken, m_bytes_taken,
                   m_allowance.reason.c_str());
    send_close_frame(policy_violation, m_allowance.reason);
    return false;
}

void connection::send_close_frame(std::uint16_t code, const std::string& reason) const {
    const smart_ref<source>& stream = this->stream();
    // Only the first WebSocket adapter in the chain gets the close frame; a stream without one
    // sends nothing.
    for (source::adapter* link = stream ? stream->head() : nullptr; link != nullptr; link = link->next)
        if (auto* framing = dynamic_cast<ws_adapter*>(link)) {
            framing->send_close(code, reason);
            return;
        }
}

// With count false the check is removed; with count true each frame goes through
// take_from_allowance, and its result is returned to the framing.
void connection::count_frames(const smart_ref<source>& stream, bool count) {
    if (!stream)
        return;
    for (source::adapter* link = stream->head(); link != nullptr; link = link->next)
        if (auto* framing = dynamic_cast<ws_adapter*>(link)) {
            if (!count) {
                framing->check_frames(nullptr);
                return;
            }
            // A fragment's bytes count with its whole message, as process takes it.
            framing->check_frames([this](ws_adapter::opcode kind, std::size_t length) {
                const bool fragment = kind == ws_adapter::text || kind == ws_adapter::continuation;
                return take_from_allowance(fragment ? 0 : length);
            });
            return;
        }
}

// Unlike the other walks, this one sets the limit on every WebSocket adapter in the chain; a limit
// of zero means none is set and nothing is applied.
void connection::apply_message_limit(const smart_ref<source>& stream) const {
    if (!stream || m_message_limit == 0)
        return;
    for (source::adapter* link = stream->head(); link != nullptr; link = link->next)
        if (auto* framing = dynamic_cast<ws_adapter*>(link))
            framing->set_message_limit(m_message_limit);
}

bool connection::process(const unsigned char* data, unsigned long long length) {
    // Keeps the connection alive while a callback or handler may drop the last other reference.
    const smart_ref<connection> self(this);
    // The WebSocket framing ends each message with a zero of its own.
    const std::size_t sent =
        static_cast<std::size_t>(length) - (length != 0 && data[length - 1] == 0 ? 1 : 0);
    if (!take_from_allowance(sent))
        return false;
    const char* bytes = reinterpret_cast<const char*>(data);
    // A peer held to a message bound is held to a bound on what its message builds as well; the
    // client side reads its server's messages whole.
    const auto parsed = value::parse(bytes, strnlen(bytes, static_cast<std::size_t>(length)),
                                     m_message_limit != 0 ? max_message_values : unbounded_values);
    if (!parsed) {
        RV_LOG(log::error, "%s: closing the connection", parsed.error_message().c_str());
        return false;
    }
    const smart_ref<value> message = *parsed;
    if (get_log_level() >= log::debug) {
        const std::string shown = redacted_message(*message)->to_string();
        RV_LOG(log::debug, "msg = %s", shown.c_str());
    }

    // A message without a method is taken as a reply: it is matched to pending by integer id, a
    // non-integer id looks up key 0, and an unmatched reply is dropped with the connection kept
    // open.
    if ((*message)["method"]->type() == null_type) {
        const smart_ref<value> id = (*message)["id"];
        const std::int64_t key = id->type() == integer_type ? id->as_integer() : 0;
        const auto waiting = pending.find(key);
        if (waiting != pending.end()) {
            // Moved out and erased before the call, so a callback that registers a new pending
            // reply or reenters process sees a map without it.
            const reply_callback callback = std::move(waiting->second);
            pending.erase(waiting);
            callback(message);
        }
        return true;
    }

    const smart_ref<value> id = (*message)["id"];
    // An invalid message carrying an id gets a -32600 reply echoing that id; without an id nothing
    // is sent, and the connection stays open in both cases.
    if (!server::validate_request(*message)) {
        if (id->type() != null_type) {
            auto error = make_error(-32600, "Invalid JSON-RPC request.");
            (*error)["id"]->assign(*id);
            (*error)["jsonrpc"]->assign(value("2.0"));
            send(error);
        }
        return true;
    }

    // Lets handlers reach this connection through connection::current(); the notification path
    // clears it right away, the request path when the reply runs.
    state().current = self;
    if (id->type() == null_type) {
        server::route_notification(message);
        state().current = nullptr;
        return true;
    }
    // Held by the reply: a late reply goes into a closed stream, never into a freed connection.
    const reply_function reply = [self, id](smart_ref<value> answer, bool close) {
        state().current = nullptr;
        // A null answer becomes an empty object so that "jsonrpc" and "id" can still be added.
        if (!answer)
            answer = make_object();
        (*answer)["jsonrpc"]->assign(value("2.0"));
        auto copied = make_value();
        copied->assign(*id);
        (*answer)["id"]->assign(*copied);
        self->send(answer);
        if (close)
            self->close_after_sends();
    };
    server::route_request(message, reply);
    return true;
}

bool connection::send(const smart_ref<value>& message) {
    if (!message)
        return false;
    if (get_log_level() >= log::debug) {
        const std::string shown = redacted_message(*message)->to_string();
        RV_LOG(log::debug, "sending msg: %s", shown.c_str());
    }
    const std::string text = message->to_string();
    // The counter rises before the send starts, and the completion lowers it; a close requested in
    // between waits until it reaches zero.
    ++m_sends_in_flight;
    const smart_ref<connection> self(this);
    sink::send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), [self](status) {
        if (--self->m_sends_in_flight == 0 && self->m_close_when_sent && self->stream())
            self->stream()->close(true);
    });
    return true;
}

bool connection::send_notification(const smart_ref<value>& message) {
    if (!message)
        return false;
    (*message)["jsonrpc"]->assign(value("2.0"));
    return send(message);
}

void connection::close_after_sends() {
    // With sends still in flight the close is left to the completion of the last one in send.
    if (m_sends_in_flight > 0) {
        m_close_when_sent = true;
        return;
    }
    if (stream())
        stream()->close(true);
}

// Every waiting callback receives the same -32603 error object, which carries no id; then the
// connection leaves the shared list, which drops that list's reference to it.
void connection::lost_connection() {
    const smart_ref<value> error = make_error(-32603, "Lost connection");
    // Taken whole: a callback may send or register again.
    std::vector<reply_callback> callbacks;
    for (auto& entry : pending)
        callbacks.push_back(entry.second);
    for (const reply_callback& callback : callbacks)
        if (callback)
            callback(error);
    auto& list = state().connections;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [this](const smart_ref<connection>& live) { return live.get() == this; });
    if (found != list.end())
        list.erase(found);
}

// The method table.

namespace server {

// Forces the shared state into being before any connection or binding uses it.
void initialize() {
    state();
}

void bind(const std::string& name, std::int32_t count, method_handler handler) {
    // Binding a name again replaces its count and handler.
    state().methods[name] = method_entry{count, std::move(handler)};
}

void bind_notification(const std::string& name, std::int32_t count, notification_handler handler) {
    state().notifications[name] = notification_entry{count, std::move(handler)};
}

void add_connection(const smart_ref<connection>& added) {
    if (!added)
        return;
    const allowance& bound = state().new_connections;
    // The allowance is applied only when at least one of its measures is set; a null connection is
    // ignored entirely.
    if (bound.message_bytes != 0 || bound.messages != 0 || bound.bytes != 0)
        added->allow_until_admitted(bound);
    state().connections.push_back(added);
}

void limit_new_connections(const allowance& bound) {
    state().new_connections = bound;
}

std::vector<smart_ref<connection>> connections() {
    // Returns a copy, so the caller can walk it while connections close and leave the shared list.
    return state().connections;
}

void reply_error(const connection::reply_function& reply, status code) {
    // Sends the error for the status and then closes the connection once its sends finish.
    reply(make_error(code, status_string(code)), true);
}

bool validate_request(value& message) {
    if (message.type() != object_type)
        return false;
    if (!message.has_key("jsonrpc") || !message["jsonrpc"]->equals(value("2.0")))
        return false;
    if (message.has_key("id")) {
        const std::int32_t type = message["id"]->type();
        // An id may be absent or any scalar; {"jsonrpc":"2.0","method":"x","id":[1]} is rejected.
        if (type == array_type || type == object_type)
            return false;
    }
    return message.has_key("method") && message["method"]->type() == string_type;
}

void route_request(const smart_ref<value>& request, const connection::reply_function& reply) {
    const std::string name = (*request)["method"]->as_string();
    const auto found = state().methods.find(name);
    if (found == state().methods.end()) {
        reply(make_error(-32601, "Method not found."), false);
        return;
    }
    const smart_ref<value> params = (*request)["params"];
    // The count is exact: a method bound with count 2 needs a params array of two elements or an
    // object of two members.
    if (parameter_count(*params) != static_cast<std::size_t>(std::max(found->second.count, 0)) ||
        found->second.count < 0) {
        RV_LOG(log::error, "incorrect parameter count for '%s'", name.c_str());
        reply(make_error(-32602, "Invalid Paramaters."), false);
        return;
    }
    // Copied: the handler may bind again while it runs.
    const method_handler handler = found->second.handler;
    // A name bound with an empty handler passes every check but never replies.
    if (handler)
        handler(params, reply);
}

void route_notification(const smart_ref<value>& message) {
    const std::string name = (*message)["method"]->as_string();
    const auto found = state().notifications.find(name);
    // Notifications carry no id, so unknown names and wrong parameter counts are dropped without
    // any reply.
    if (found == state().notifications.end())
        return;
    const smart_ref<value> params = (*message)["params"];
    if (found->second.count < 0 || parameter_count(*params) != static_cast<std::size_t>(found->second.count))
        return;
    const notification_handler handler = found->second.handler;
    if (handler)
        handler(params);
}

} // namespace server

} // namespace rivlet::json
