// The push subscription: the stanza parser over Expat, the XMPP exchange that authenticates with
// the account's token and subscribes to its channel, its retries, and gcp::subscribe.
#include "gcp_push.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"
#include "Rivlet/RVURI.h"

#include <expat.h>

#include <cctype>
#include <mutex>
#include <utility>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// Namespaces set on the elements this handler builds; incoming names are matched with their
// prefixes instead, since the parser does no namespace processing.
const char* const sasl_namespace = "urn:ietf:params:xml:ns:xmpp-sasl";
const char* const tls_namespace = "urn:ietf:params:xml:ns:xmpp-tls";
const char* const bind_namespace = "urn:ietf:params:xml:ns:xmpp-bind";
const char* const push_namespace = "google:push";
// Sent as raw text by bound, just before the subscription request; its reply is an iq that
// on_stanza passes over, because that branch acts only on a bind result.
const char* const session_request =
    "<iq type=\"set\" id=\"1\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";

// libstrophe's messages go to our log as debug lines.
void strophe_log(void*, xmpp_log_level_t, const char* area, const char* message) {
    // A null area or message is logged as an empty string rather than handed to the format.
    RV_LOG(rivlet::log::debug, "%s: %s", area != nullptr ? area : "", message != nullptr ? message : "");
}

// Every context from new_context points at this by address, so it has to live as long as they do;
// at namespace scope it lasts the whole process.
const xmpp_log_t strophe_logger = {&strophe_log, nullptr};

// The library is initialized once per process, however many handlers are made; each call still
// returns a new context that the caller frees with xmpp_ctx_free.
xmpp_ctx_t* new_context() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { xmpp_initialize(); });
    return xmpp_ctx_new(nullptr, &strophe_logger);
}

// False for a null stanza and for a nameless one such as a text node, so the result of first_child
// or of a failed child lookup can be passed straight in.
bool is_named(xmpp_stanza_t* stanza, const char* name) {
    const char* actual = stanza != nullptr ? xmpp_stanza_get_name(stanza) : nullptr;
    return actual != nullptr && std::string(actual) == name;
}

// An absent attribute and an empty one both give "", so callers cannot tell them apart.
std::string attribute(xmpp_stanza_t* stanza, const char* name) {
    const char* value = xmpp_stanza_get_attribute(stanza, name);
    return value != nullptr ? value : "";
}

// True for null and for the empty string, so a text node with no text counts as white space.
bool is_blank(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

// The first child, passing over white space between elements.
xmpp_stanza_t* first_child(xmpp_stanza_t* stanza) {
    // Only text nodes made entirely of white space are passed over; the first element, or the
    // first text with other characters, is returned, and null when there is no such child.
    xmpp_stanza_t* child = xmpp_stanza_get_children(stanza);
    while (child != nullptr && xmpp_stanza_is_text(child) && is_blank(xmpp_stanza_get_text_ptr(child)))
        child = xmpp_stanza_get_next(child);
    return child;
}

// Text for a double-quoted attribute value.
std::string attribute_text(const std::string& text) {
    // Each of the five markup characters becomes its entity and all else is copied as it is; for
    // example a&"b becomes a&amp;&quot;b.
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

// The parser.

stanza_parser::stanza_parser(xmpp_ctx_t* context, handler on_stanza)
    : m_context(context), m_handler(std::move(on_stanza)) {}

// The partial stanza goes first, through release_stanza; the Expat parser is freed only if reset
// ever made one.
stanza_parser::~stanza_parser() {
    release_stanza();
    if (m_parser != nullptr)
        XML_ParserFree(m_parser);
}

// Only m_stanza holds a reference of its own: every deeper element is owned by its parent, so
// releasing the root frees the whole tree, and m_path only ever borrows pointers.
void stanza_parser::release_stanza() {
    if (m_stanza != nullptr)
        xmpp_stanza_release(m_stanza);
    m_stanza = nullptr;
    m_path.clear();
    m_text.clear();
}

// Every counter returns to zero because the byte offsets Expat reports start over with each new
// parser; otherwise m_fed - m_settled would mix offsets from two documents.
bool stanza_parser::reset() {
    release_stanza();
    if (m_parser != nullptr)
        XML_ParserFree(m_parser);
    // A null encoding argument lets Expat take the encoding from the document itself.
    m_parser = XML_ParserCreate(nullptr);
    m_depth = 0;
    m_fed = 0;
    m_settled = 0;
    m_failed = m_parser == nullptr;
    if (m_parser == nullptr)
        return false;
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &stanza_parser::on_start, &stanza_parser::on_end);
    XML_SetCharacterDataHandler(m_parser, &stanza_parser::on_text);
    XML_SetStartDoctypeDeclHandler(m_parser, &stanza_parser::on_doctype);
    return true;
}

// Once m_failed is set every later call returns false at once, until reset.
bool stanza_parser::feed(const char* data, std::size_t length) {
    if (m_failed || m_parser == nullptr)
        return false;
    m_fed += length;
    // isFinal is always false: the stream is open-ended, so Expat never sees a document end.
    if (XML_Parse(m_parser, data, static_cast<int>(length), XML_FALSE) == XML_STATUS_ERROR)
        m_failed = true;
    // What Expat still holds or the stanza collected since the last complete one.
    if (!m_failed && m_fed - m_settled > max_stanza_size)
        m_failed = true;
    // Dropping the half-built stanza here means no later event can add to it.
    if (m_failed)
        release_stanza();
    return !m_failed;
}

// Called from inside Expat's callbacks, where the parser cannot be freed; stopping it ends the
// current XML_Parse, and feed then sees m_failed and releases the partial stanza.
void stanza_parser::fail() {
    m_failed = true;
    XML_StopParser(m_parser, XML_FALSE);
}

void stanza_parser::settle() {
    // The byte index is where the current event starts and the byte count is its length, so their
    // sum is the offset just past it: a 12-byte end tag at index 40 settles at 52.
    const XML_Index index = XML_GetCurrentByteIndex(m_parser);
    if (index >= 0)
        m_settled =
            static_cast<std::uint64_t>(index) + static_cast<std::uint64_t>(XML_GetCurrentByteCount(m_parser));
}

// Nothing is flushed outside a stanza, where m_path is empty, so text between stanzas is never
// attached anywhere.
void stanza_parser::flush_text() {
    if (m_text.empty() || m_path.empty())
        return;
    xmpp_stanza_t* text = xmpp_stanza_new(m_context);
    xmpp_stanza_set_text_with_size(text, m_text.data(), m_text.size());
    xmpp_stanza_add_child(m_path.back(), text);
    xmpp_stanza_release(text);
    m_text.clear();
}

// m_depth counts open elements including the stream's own: 0 before the stream tag, 1 between
// stanzas, 2 inside a stanza's root element.
void stanza_parser::on_start(void* user, const char* name, const char** attributes) {
    auto* self = static_cast<stanza_parser*>(user);
    if (self->m_failed)
        return;
    if (self->m_depth == 0) {
        // The stream's own element: its attributes are not needed.
        self->m_depth = 1;
        self->settle();
        return;
    }
    // The check comes before the element is made, so starts at m_depth 1 through 32 are accepted:
    // a stanza can nest 32 levels, its root included, and the 33rd level fails.
    if (self->m_depth > max_stanza_depth) {
        self->fail();
        return;
    }
    // Text collected so far belongs before this child, so flushing it first keeps text and
    // elements in document order.
    self->flush_text();
    xmpp_stanza_t* element = xmpp_stanza_new(self->m_context);
    xmpp_stanza_set_name(element, name);
    // Expat gives attributes as a null-terminated array of name, value pairs.
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
        xmpp_stanza_set_attribute(element, pair[0], pair[1]);
    // At depth 1 the element is a new stanza's root, and its creation reference becomes the one
    // m_stanza owns.
    if (self->m_depth == 1) {
        self->m_stanza = element;
    } else {
        // The parent holds its own reference from here on.
        xmpp_stanza_add_child(self->m_path.back(), element);
        xmpp_stanza_release(element);
    }
    self->m_path.push_back(element);
    ++self->m_depth;
}

void stanza_parser::on_end(void* user, const char*) {
    auto* self = static_cast<stanza_parser*>(user);
    if (self->m_failed)
        return;
    // An end tag at depth 1 closes the stream element; nothing is handed on for it.
    if (self->m_depth <= 1) {
        // The end of the stream; the peer closes the connection next.
        self->m_depth = 0;
        return;
    }
    self->flush_text();
    self->m_path.pop_back();
    // Deeper elements only close here; the stanza is complete when the depth falls back to 1.
    if (--self->m_depth > 1)
        return;
    xmpp_stanza_t* complete = self->m_stanza;
    self->m_stanza = nullptr;
    // Settling before the handler runs fixes the size bound to bytes after this stanza, even if
    // the handler makes the owner reset or replace the parser state.
    self->settle();
    if (self->m_handler)
        self->m_handler(complete);
    // The handler only borrows the stanza: anything it wants to keep past its return needs its own
    // reference, because this release frees the tree.
    xmpp_stanza_release(complete);
}

void stanza_parser::on_text(void* user, const char* text, int length) {
    auto* self = static_cast<stanza_parser*>(user);
    // White space between stanzas belongs to no one.
    if (self->m_failed || self->m_depth < 2 || length <= 0)
        return;
    // Expat may split one run of text over several calls; they are joined here and become a single
    // text child when flush_text runs.
    self->m_text.append(text, static_cast<std::size_t>(length));
}

// A document type declaration fails the stream instead of being parsed.
void stanza_parser::on_doctype(void* user, const char*, const char*, const char*, int) {
    static_cast<stanza_parser*>(user)->fail();
}

// The handler.

subscribe_handler::subscribe_handler(const std::string& user, const std::string& access_token,
                                     gcp::push_callback callback, const gcp::settings& configured)
    : m_push(std::move(callback)), m_context(new_context()), m_user(user), m_access_token(access_token),
      m_settings(configured) {
    // The observer goes with the cookie, before this object does.
    rivlet::proxy::add_observer(&m_proxy_observer, [this](const smart_ref<rivlet::proxy>&) {
        // The proxy change tears down the current connection and starts over, so the next connect
        // goes through the new proxy settings.
        RV_LOG(rivlet::log::debug, "proxy was changed. re-establishing xmpp notification connections");
        // The old parser goes first; start then makes a new one and moves to a new round, so
        // completions still pending on the old socket do nothing.
        m_parser.reset();
        if (m_connection)
            m_connection->close(false);
        m_connection = nullptr;
        start();
    });
}

subscribe_handler::~subscribe_handler() {
    // The observer registration is dropped first, so it is let go before the parser and connection
    // it works on.
    m_proxy_observer.reset();
    m_parser.reset();
    if (m_connection)
        m_connection->close(false);
    m_connection = nullptr;
    // The context is freed last, after the parser, which creates its stanzas from it.
    if (m_context != nullptr)
        xmpp_ctx_free(m_context);
}

std::string subscribe_handler::stream_header(const std::string& domain) {
    // Only the domain comes from settings, and it is escaped because it sits inside a
    // double-quoted attribute.
    return "<stream:stream to=\"" + attribute_text(domain) +
           "\" xml:lang=\"en\" version=\"1.0\" xmlns:stream=\"" + streams_namespace +
           "\" xmlns=\"jabber:client\">";
}

void subscribe_handler::start() {
    RV_LOG(rivlet::log::debug, "%s", "");
    // Callbacks of this connect and of its receives carry this round number; a later start makes
    // them stale.
    const std::uint64_t round = ++m_round;
    // The per-connection flags start clear so nothing asked for by the previous stream is acted
    // on.
    m_reset = m_awaiting_proceed = m_start_tls = m_close = false;
    m_parser =
        std::make_unique<stanza_parser>(m_context, [this](xmpp_stanza_t* stanza) { on_stanza(stanza); });
    m_parser->reset();
    // Closing before replacing keeps at most one live socket per handler.
    if (m_connection)
        m_connection->close(false);
    const smart_ref<rivlet::source> connecting = make_ref<rivlet::ip::tcp::socket>();
    m_connection = connecting;
    // The callbacks hold the handler weakly so a pending connect or retry does not keep it alive
    // after its owner drops it.
    const std::weak_ptr<subscribe_handler> weak = weak_from_this();
    const std::string target = "xmpps://" + m_settings.push_host + ":" + std::to_string(m_settings.push_port);
    connecting->connect(make_ref<rivlet::uri>(target),
                        [weak, round, connecting](rivlet::status result, const smart_ref<rivlet::endpoint>&) {
                            const std::shared_ptr<subscribe_handler> self = weak.lock();
                            // A stale round or a destroyed handler closes the socket it made,
                            // which is no longer m_connection.
                            if (!self || self->m_round != round) {
                                connecting->close(false);
                                return;
                            }
                            // A failed connect retries start after retry_ms (5000 ms), and only if
                            // no other start or proxy change has moved the round on in between.
                            if (result != 0) {
                                RV_LOG(rivlet::log::error,
                                       "unable to connect to xmpps://%s...trying again in 5 seconds...",
                                       self->m_settings.push_host.c_str());
                                connecting->close(false);
                                self->m_connection = nullptr;
                                rivlet::runloop::instance()->dispatch_after(retry_ms, [weak, round](void*) {
                                    const std::shared_ptr<subscribe_handler> again = weak.lock();
                                    if (again && again->m_round == round)
                                        again->start();
                                });
                                return;
                            }
                            // The stream header goes out as soon as the TCP connection stands, and
                            // reading starts right after, so the server's features are not missed.
                            self->send_text(stream_header(self->m_settings.stream_domain));
                            self->start_recv();
                        });
}

void subscribe_handler::start_recv() {
    // The socket is captured by value so the callback can check that it is still the current
    // connection.
    const smart_ref<rivlet::source> reading = m_connection;
    if (!reading)
        return;
    const std::weak_ptr<subscribe_handler> weak = weak_from_this();
    const std::uint64_t round = m_round;
    reading->recv(
        [weak, round, reading](rivlet::status result, const unsigned char* data, unsigned long long length) {
            // Held while the stanzas of this piece run, so the parser outlives its own callbacks.
            const std::shared_ptr<subscribe_handler> self = weak.lock();
            // Data from a socket that has since been replaced, or from an older round, is dropped
            // without feeding the parser.
            if (!self || self->m_round != round || self->m_connection != reading)
                return;
            if (result != 0) {
                RV_LOG(rivlet::log::error, "received error on xmpp socket...reconnecting in 5 seconds");
                self->connection_lost();
                return;
            }
            self->received(data, static_cast<std::size_t>(length));
        });
}

void subscribe_handler::received(const unsigned char* data, std::size_t length) {
    // A zero-length piece skips the parser but still goes through after_parse and re-arms the
    // receive.
    if (length > 0 && !m_parser->feed(reinterpret_cast<const char*>(data), length)) {
        RV_LOG(rivlet::log::error, "unreadable or oversized xmpp stanza...reconnecting in 5 seconds");
        connection_lost();
        return;
    }
    // Each receive completion arms the next one here; when after_parse returns false no receive is
    // left pending on this socket.
    if (after_parse())
        start_recv();
}

// Resetting the parser frees the Expat parser, so it cannot happen inside Expat's callbacks;
// on_stanza only sets flags, and they are acted on here once feed has returned.
bool subscribe_handler::after_parse() {
    // A refused stream takes precedence over any other request from the same piece.
    if (m_close) {
        connection_lost();
        return false;
    }
    if (m_start_tls) {
        m_start_tls = false;
        rivlet::tls_adapter* tls = rivlet::tls_adapter::make_client();
        tls->set_server_name(m_settings.push_host);
        // Later sends and receives on m_connection go through the TLS layer added here.
        m_connection->add(tls);
        // The stream starts over inside the new layer.
        m_parser->reset();
        // The reset just done also covers a pending m_reset, so it is cleared rather than
        // resetting twice.
        m_reset = false;
        send_text(stream_header(m_settings.stream_domain));
    }
    // Set by a SASL success: the server starts a new stream after it, so parsing starts a new
    // document.
    if (m_reset) {
        m_reset = false;
        m_parser->reset();
    }
    return true;
}

// Unlike a failed connect, this does not call start again: after the delay the closed callback has
// the owner subscribe anew with a fresh token.
void subscribe_handler::connection_lost() {
    if (m_connection)
        m_connection->close(false);
    m_connection = nullptr;
    const std::weak_ptr<subscribe_handler> weak = weak_from_this();
    const std::uint64_t round = m_round;
    rivlet::runloop::instance()->dispatch_after(retry_ms, [weak, round](void*) {
        std::shared_ptr<subscribe_handler> self = weak.lock();
        // Nothing happens when the handler is gone, a newer round began, or no closed callback was
        // set.
        if (!self || self->m_round != round || !self->m_closed)
            return;
        // The callback replaces this handler: nothing of it is touched once the callback runs.
        const std::function<void()> closed = self->m_closed;
        self.reset();
        closed();
    });
}

void subscribe_handler::send_text(const std::string& text) {
    // With no connection, for example after connection_lost, the text is dropped.
    if (!m_connection)
        return;
    // The buffer is shared with the completion callback, so the bytes stay alive as long as that
    // callback is held.
    const auto kept = std::make_shared<std::string>(text);
    m_connection->send(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(),
                       [kept](rivlet::status) {});
}

// Takes over the caller's reference and releases it whether or not the text could be made, so
// callers pass a freshly built stanza and must not use it afterwards.
void subscribe_handler::send_stanza(xmpp_stanza_t* stanza) {
    char* text = nullptr;
    std::size_t length = 0;
    if (xmpp_stanza_to_text(stanza, &text, &length) == XMPP_EOK && text != nullptr)
        send_text(std::string(text, length));
    if (text != nullptr)
        xmpp_free(m_context, text);
    xmpp_stanza_release(stanza);
}

// The returned stanza carries one reference that the caller owns, usually passed on to
// send_stanza.
xmpp_stanza_t*
subscribe_handler::element(const char* name,
                           std::initializer_list<std::pair<const char*, std::string>> attributes) {
    xmpp_stanza_t* made = xmpp_stanza_new(m_context);
    xmpp_stanza_set_name(made, name);
    for (const auto& pair : attributes)
        xmpp_stanza_set_attribute(made, pair.first, pair.second.c_str());
    return made;
}

void subscribe_handler::send_auth() {
    xmpp_stanza_t* auth = element("auth", {{"xmlns", sasl_namespace},
                                           {"mechanism", "X-OAUTH2"},
                                           {"auth:service", "chromiumsync"},
                                           {"auth:allow-generated-jid", "true"},
                                           {"auth:client-uses-full-bind-result", "true"},
                                           {"xmlns:auth", m_settings.auth_namespace}});
    // The credentials are a NUL, the user, a NUL and the access token, sent base64-encoded as the
    // auth element's text.
    const std::string credentials = std::string(1, '\0') + m_user + std::string(1, '\0') + m_access_token;
    const std::string encoded = rivlet::base64::encode(credentials);
    xmpp_stanza_t* text = xmpp_stanza_new(m_context);
    xmpp_stanza_set_text_with_size(text, encoded.data(), encoded.size());
    // add_child takes its own reference to the text node, so the local one is released at once.
    xmpp_stanza_add_child(auth, text);
    xmpp_stanza_release(text);
    send_stanza(auth);
}

// The request asks the server to bind the stream and names the resource after the user; its reply
// comes back to on_stanza's iq branch.
void subscribe_handler::send_bind() {
    xmpp_stanza_t* iq = element("iq", {{"type", "set"}, {"id", "0"}});
    xmpp_stanza_t* bind = element("bind", {{"xmlns", bind_namespace}});
    xmpp_stanza_t* resource = element("resource", {});
    xmpp_stanza_t* text = xmpp_stanza_new(m_context);
    xmpp_stanza_set_text(text, m_user.c_str());
    xmpp_stanza_add_child(resource, text);
    xmpp_stanza_add_child(bind, resource);
    xmpp_stanza_add_child(iq, bind);
    // Each child is now held by its parent, so only the iq's own reference remains, and
    // send_stanza releases that, freeing the whole tree.
    xmpp_stanza_release(text);
    xmpp_stanza_release(resource);
    xmpp_stanza_release(bind);
    send_stanza(iq);
}

void subscribe_handler::bound(const std::string& full_jid) {
    // The resource part is cut off: "a@b/c" gives "a@b", and a JID with no '/' is kept whole
    // because find returns npos.
    const std::string bare = full_jid.substr(0, full_jid.find('/'));
    const std::string channel = attribute_text(m_settings.push_channel);
    send_text(session_request);
    // The subscription iq goes to the bare JID and names the configured channel both as the item's
    // channel and its from, escaped for attribute values.
    send_text("<iq type=\"set\" to=\"" + attribute_text(bare) + "\" id=\"3\"><subscribe xmlns=\"" +
              push_namespace + "\"><item channel=\"" + channel + "\" from=\"" + channel +
              "\"/></subscribe></iq>");
}

void subscribe_handler::pushed(xmpp_stanza_t* message) {
    // Only messages from the configured channel count; any other message is ignored.
    if (attribute(message, "from") != m_settings.push_channel)
        return;
    // The prefixed names are looked up as written, because the parser keeps prefixes and does no
    // namespace processing.
    xmpp_stanza_t* push = xmpp_stanza_get_child_by_name(message, "push:push");
    xmpp_stanza_t* data = push != nullptr ? xmpp_stanza_get_child_by_name(push, "push:data") : nullptr;
    char* text = data != nullptr ? xmpp_stanza_get_text(data) : nullptr;
    // A message without push data, or with empty data, does not call the callback.
    if (text == nullptr)
        return;
    // The push data carries the printer id base64-encoded; the libstrophe copy of the text is
    // freed right after decoding.
    const std::string printer_id = rivlet::base64::decode(text);
    xmpp_free(m_context, text);
    if (m_push)
        m_push(true, printer_id);
}

void subscribe_handler::on_stanza(xmpp_stanza_t* stanza) {
    // The stanza is turned back into text only when debug logging is on, since that costs a full
    // serialization.
    if (rivlet::get_log_level() >= rivlet::log::debug) {
        char* text = nullptr;
        std::size_t length = 0;
        if (xmpp_stanza_to_text(stanza, &text, &length) == XMPP_EOK && text != nullptr)
            RV_LOG(rivlet::log::debug, "STANZA RECV: %s", text);
        if (text != nullptr)
            xmpp_free(m_context, text);
    }
    // After SASL success the client opens a new stream; the parser reset that goes with it waits
    // for after_parse.
    if (is_named(stanza, "success")) {
        m_reset = true;
        send_text(stream_header(m_settings.stream_domain));
    } else if (is_named(stanza, "stream:features")) {
        // The first element in the features decides the next step: starttls on a plain stream,
        // mechanisms once TLS stands, and bind once authenticated.
        xmpp_stanza_t* first = first_child(stanza);
        if (is_named(first, "starttls")) {
            send_stanza(element("starttls", {{"xmlns", tls_namespace}}));
            m_awaiting_proceed = true;
        } else if (is_named(first, "mechanisms")) {
            send_auth();
        } else if (is_named(first, "bind")) {
            send_bind();
        }
    } else if (is_named(stanza, "proceed") && m_awaiting_proceed) {
        m_awaiting_proceed = false;
        m_start_tls = true;
    } else if (is_named(stanza, "failure") || is_named(stanza, "stream:error")) {
        const std::string space = attribute(stanza, "xmlns");
        RV_LOG(rivlet::log::error, "xmpp server refused the stream (%s%s%s)...reconnecting in 5 seconds",
               xmpp_stanza_get_name(stanza), space.empty() ? "" : " ", space.c_str());
        // Only a flag here: after_parse closes the connection once feed has returned.
        m_close = true;
    } else if (is_named(stanza, "iq")) {
        // Only an iq result shaped iq, bind, jid, with text inside jid, leads on to the
        // subscription; any other iq reply is passed over.
        xmpp_stanza_t* bind = first_child(stanza);
        xmpp_stanza_t* jid = is_named(bind, "bind") ? first_child(bind) : nullptr;
        xmpp_stanza_t* text = jid != nullptr ? xmpp_stanza_get_children(jid) : nullptr;
        if (attribute(stanza, "type") == "result" && text != nullptr && xmpp_stanza_is_text(text))
            bound(xmpp_stanza_get_text_ptr(text));
    } else if (is_named(stanza, "message")) {
        pushed(stanza);
    }
}

// The account's side.

void gcp::subscribe(const std::string& user, push_callback callback) {
    // Timers and the token callback hold only a weak reference to m_alive; an expired one means
    // the gcp object is gone and nothing must be touched.
    const std::weak_ptr<char> alive = m_alive;
    // A newer subscribe call moves the round on, so a pending retry from an older call does
    // nothing.
    const std::uint64_t round = ++m_subscribe_round;
    with_access_token([this, alive, round, user, callback](rivlet::status result,
                                                           const rivlet::oauth::token& token) {
        if (result != 0) {
            RV_LOG(rivlet::log::error, "unable to get access token for cloud print account");
            // The caller hears of each failed token fetch, even though subscribing goes on.
            if (callback)
                callback(false, "");
            // One failed refresh must not end the account's pushes: try again.
            rivlet::runloop::instance()->dispatch_after(
                subscribe_retry_ms, [this, alive, round, user, callback](void*) {
                    // The retry starts over with a new token fetch.
                    if (!alive.expired() && m_subscribe_round == round)
                        subscribe(user, callback);
                });
            return;
        }
        auto handler = std::make_shared<subscribe_handler>(user, token.access_token, callback, m_settings);
        // The new handler replaces whatever subscription was stored before.
        m_subscription = handler;
        // When the handler reports its connection lost, the account subscribes again with a fresh
        // token instead of reusing this one.
        handler->set_closed_callback([this, alive, user, callback] {
            if (alive.expired())
                return;
            RV_LOG(rivlet::log::info, "xmpp connection was closed...resubscribing");
            subscribe(user, callback);
        });
        // start needs the handler already held by a shared_ptr, because it takes weak_from_this
        // for its callbacks.
        handler->start();
    });
}
