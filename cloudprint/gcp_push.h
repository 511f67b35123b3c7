// The push subscription of a Cloud Print account: the XMPP stanza parser over Expat that hands each
// top-level element of a stream on as a libstrophe stanza, and the handler that keeps one XMPP
// connection authenticated, bound and subscribed to the account's push channel.
#pragma once

#include "gcp.h"

#include "Rivlet/RVObject.h"
#include "Rivlet/RVSource.h"

#include <strophe.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct XML_ParserStruct* XML_Parser;

// Builds the stanzas of one XMPP stream from Expat's callbacks without namespace processing, so
// names keep their prefixes ("stream:features"). The stream's own start and end tags are not
// handed on; a document type declaration is refused.
class stanza_parser {
public:
    using handler = std::function<void(xmpp_stanza_t*)>;

    // The most bytes one stanza (or the markup before the next one) may take, and its deepest nesting.
    static constexpr std::size_t max_stanza_size = 256 * 1024;
    static constexpr int max_stanza_depth = 32;

    // Not ready until reset.
    stanza_parser(xmpp_ctx_t* context, handler on_stanza);
    ~stanza_parser();
    stanza_parser(const stanza_parser&) = delete;
    stanza_parser& operator=(const stanza_parser&) = delete;

    // Starts a new document (a new Expat parser); false when none could be made.
    bool reset();
    // Parses a piece of the stream; the handler runs for every stanza it completes. False once the
    // text broke XML or a bound: nothing more is taken until reset.
    bool feed(const char* data, std::size_t length);
    bool failed() const { return m_failed; }

private:
    static void on_start(void* user, const char* name, const char** attributes);
    static void on_end(void* user, const char* name);
    static void on_text(void* user, const char* text, int length);
    static void on_doctype(void* user, const char*, const char*, const char*, int);
    void fail();
    void release_stanza();
    // Marks the end of the current event as the end of complete markup.
    void settle();
    // Adds the text collected so far as a child of the innermost open element.
    void flush_text();

    xmpp_ctx_t* m_context;
    handler m_handler;
    XML_Parser m_parser = nullptr;
    // The stanza being built, its open elements from the stanza inwards, and their pending text.
    xmpp_stanza_t* m_stanza = nullptr;
    std::vector<xmpp_stanza_t*> m_path;
    std::string m_text;
    int m_depth = 0;
    // Bytes fed and the offset where the last complete piece of markup ended, for markup Expat
    // still holds back.
    std::uint64_t m_fed = 0;
    std::uint64_t m_settled = 0;
    bool m_failed = false;
};

// One XMPP connection of an account: stream, SASL "X-OAUTH2", bind, session and the push
// subscription. Held shared by the account's gcp object; timers and receives hold it weakly.
class subscribe_handler : public std::enable_shared_from_this<subscribe_handler> {
public:
    static constexpr std::uint64_t retry_ms = 5000;
    // RFC 6120's streams namespace.
    static constexpr const char* streams_namespace = "http://etherx.jabber.org/streams";

    subscribe_handler(const std::string& user, const std::string& access_token, gcp::push_callback callback,
                      const gcp::settings& configured);
    ~subscribe_handler();
    subscribe_handler(const subscribe_handler&) = delete;
    subscribe_handler& operator=(const subscribe_handler&) = delete;

    // Run when the connection is lost (5000 ms after): the owner subscribes anew, which replaces
    // this handler.
    void set_closed_callback(std::function<void()> callback) { m_closed = std::move(callback); }
    // (Re)connects with a fresh parser.
    void start();
    void on_stanza(xmpp_stanza_t* stanza);

    // The opening tag of the client's stream.
    static std::string stream_header(const std::string& domain);
    const std::string& access_token() const { return m_access_token; }

private:
    void start_recv();
    void received(const unsigned char* data, std::size_t length);
    // After a piece was parsed: what the stanzas asked for that cannot happen inside the parser.
    bool after_parse();
    // Closes the connection and calls the closed callback after the retry delay.
    void connection_lost();
    void send_text(const std::string& text);
    void send_stanza(xmpp_stanza_t* stanza);
    void send_auth();
    void send_bind();
    void bound(const std::string& full_jid);
    void pushed(xmpp_stanza_t* message);
    xmpp_stanza_t* element(const char* name,
                           std::initializer_list<std::pair<const char*, std::string>> attributes);

    gcp::push_callback m_push;
    std::shared_ptr<rivlet::cookie> m_proxy_observer;
    xmpp_ctx_t* m_context = nullptr;
    bool m_reset = false;
    rivlet::smart_ref<rivlet::source> m_connection;
    std::function<void()> m_closed;
    std::unique_ptr<stanza_parser> m_parser;
    std::string m_user;
    std::string m_access_token;
    gcp::settings m_settings;
    // Each start begins a round; timers and completions of an older round do nothing.
    std::uint64_t m_round = 0;
    bool m_awaiting_proceed = false;
    bool m_start_tls = false;
    bool m_close = false;
};
