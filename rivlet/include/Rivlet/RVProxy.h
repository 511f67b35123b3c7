// The proxy setting of the process: the proxy server's URI with its credentials and bypass list, its
// JSON form, and the one current proxy that new outgoing connections consult, with its observers.
#pragma once

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVSource.h"
#include "Rivlet/RVURI.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rivlet {

// One proxy server. The URI's scheme names the kind: "http" (plain forwarding or a CONNECT tunnel),
// "socks4" or "socks5"; without a URI connections go direct. The authorization is a secret: it is
// stored and exchanged in the JSON form but never written to the log.
class proxy : public object {
public:
    using observer = std::function<void(const smart_ref<proxy>&)>;

    proxy() = default;
    explicit proxy(const smart_ref<rivlet::uri>& server);
    // Reads "uri" (a string is parsed, also an empty one), "authorization" and "bypass"; members of
    // another type read as empty. No attributes are read.
    explicit proxy(json::value& source);
    ~proxy() override = default;

    // "uri" when set, "authorization" always, "bypass" when not empty; no attributes.
    void to_json(json::value& target) const override;
    // The same URI text and authorization, or neither with a URI; the bypass lists are not compared.
    bool equals(const object& other) const override;
    // False for no other proxy.
    bool equals(const smart_ref<proxy>& other) const;

    bool is_http() const;
    // The user name and password of the authorization, split at its first ':'; both empty without one.
    void credentials(std::string& user, std::string& password) const;
    // True when a connection to target goes direct: without a proxy URI, and for the hosts "localhost"
    // and "127.0.0.1" written exactly so. The bypass list takes no part.
    bool bypass(const rivlet::uri& target) const;

    // The current proxy, or none when none was ever set.
    static smart_ref<proxy> current();
    // Makes next current and tells every observer, in registration order, unless the current proxy
    // equals it. Null stands for none.
    static void set_current(const smart_ref<proxy>& next);
    // The one empty proxy.
    static const smart_ref<proxy>& none();
    // Adds an observer, not called now. With a registration the observer ends when that cookie's last
    // holder lets go; without one it stays for the life of the process.
    static void add_observer(std::shared_ptr<cookie>* registration, observer callback);
    static void remove_observer(cookie* registration);
    // Asked by the adapters whether to try again after a proxy refused; empty unless a program sets it.
    static std::function<bool()>& credentials_callback();
    // How many times the callback gave credentials in this process: a request whose proxy ended
    // the connection after asking tries again on a new one when this moved.
    static std::uint64_t credentials_given();

    // A new adapter for the current proxy, chosen by its scheme: "http" (a CONNECT tunnel when
    // tunnel is true, plain forwarding otherwise), "socks4", "socks5" (always a tunnel); null without
    // a URI or for another scheme.
    static source::adapter* make_adapter(bool tunnel);

    smart_ref<rivlet::uri> uri;
    std::vector<std::string> bypass_list;
    std::string authorization; // base64 of "user:password"; empty without credentials
};

// A link that connects to the proxy in place of the target and keeps the connection's data until
// the proxy has granted the way through. Its negotiation runs once per connection.
class proxy_adapter : public source::adapter {
public:
    explicit proxy_adapter(const smart_ref<proxy>& setting) : m_proxy(setting) {}
    ~proxy_adapter() override = default;

    // Remembers the target and connects the adapters below to the proxy instead.
    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion) override;
    // Passes data down once the tunnel is up; queues it until then.
    void send(const unsigned char* data, std::size_t length, send_completion completion) override;

    bool tunnel_up() const { return m_tunnel_up; }

    // How often one handshake asks the credentials callback before it gives up.
    static constexpr int max_credential_retries = 3;

protected:
    // Runs the handshakes below, then resolves the target's host and hands its addresses to start,
    // which sends this adapter's opening message; the completion gets -1 when start finds nothing
    // usable or the source closed meanwhile, the resolver's error when the name does not resolve.
    void handshake_then_resolve(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                                handshake_completion completion,
                                std::function<bool(const ip::address::list&)> start);
    // Asks the credentials callback for new credentials, at most max_credential_retries times per
    // handshake; true when the handshake should be tried again.
    bool ask_for_credentials();
    // The tunnel is up: sends what was queued, in order, through the adapters below. False when the
    // source closed meanwhile (this adapter is then gone and must not be touched).
    bool flush_pending();
    // The tunnel failed: what waited for it fails too, so that a close waiting for its sends can end.
    void fail_pending();
    // Sends an opening message of this adapter's own below it.
    void send_below(const std::vector<unsigned char>& message);

    struct pending_send {
        std::vector<unsigned char> bytes;
        send_completion completion;
    };

    smart_ref<proxy> m_proxy;
    bool m_tunnel_up = false;
    int m_credential_retries = 0;
    std::deque<pending_send> m_pending;
    smart_ref<rivlet::uri> m_target;
};

// An HTTP proxy: with a tunnel, a CONNECT request and its reply; without, nothing to negotiate (the
// HTTP client then speaks to the proxy itself).
class http_adapter : public proxy_adapter {
public:
    // The most reply bytes kept while waiting for the end of the CONNECT reply's head.
    static constexpr std::size_t max_reply_size = 16384;

    http_adapter(const smart_ref<proxy>& setting, bool tunnel) : proxy_adapter(setting), m_tunnel(tunnel) {}

    bool tunnel() const { return m_tunnel; }

    void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                   handshake_completion completion) override;
    // A refused or malformed reply is reported as its status code, or 65535.
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override;

    // The CONNECT request for target; the credentials line when the proxy has an authorization.
    static std::string connect_request(const rivlet::uri& target, const proxy& setting);
    // The decimal status code of a reply that begins "HTTP/1.0 " or "HTTP/1.1 ", cut to 16 bits;
    // 65535 for any other reply, a code 0 or a code that does not fit.
    static std::uint16_t status_code(const std::string& reply);
    // True when a refusal's head (status line and header lines, each ending in CRLF) leaves the
    // connection open for another CONNECT: HTTP/1.1, not closing, no body.
    static bool keeps_connection(const std::string& head);

private:
    void send_connect();

    bool m_tunnel;
    std::string m_reply;
};

// A SOCKS4 proxy: one request with the target's IPv4 address, one 8-byte reply.
class socks4_adapter : public proxy_adapter {
public:
    static constexpr std::size_t reply_size = 8;

    using proxy_adapter::proxy_adapter;

    // Fails with -1 when the target has no IPv4 address, which SOCKS4 cannot carry.
    void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                   handshake_completion completion) override;
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override;

private:
    std::vector<unsigned char> m_reply;
};

// A SOCKS5 proxy: greeting, user name and password when the proxy has credentials, then the
// connect request with the target's IPv4 address, or its IPv6 address when it has no IPv4 one.
class socks5_adapter : public proxy_adapter {
public:
    enum : std::uint8_t { greeting_sent = 1, credentials_sent = 2, request_sent = 3 };

    using proxy_adapter::proxy_adapter;

    void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                   handshake_completion completion) override;
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override;

    // The greeting offering one method: user name and password with an authorization, else none.
    static std::vector<unsigned char> greeting(const proxy& setting);
    // The user name and password message; each cut to 255 bytes.
    static std::vector<unsigned char> credentials_message(const proxy& setting);
    // The length of a complete connect reply with this address type (and, for a name, this name
    // length); 0 for an unknown address type.
    static std::size_t reply_length(std::uint8_t address_type, std::uint8_t name_length);

private:
    void send_greeting();
    void send_credentials();
    void send_request();

    std::vector<unsigned char> m_reply;
    std::uint8_t m_offered_method = 0;
    std::uint8_t m_state = 0;
    sockaddr_storage m_target_address{};
};

} // namespace rivlet
