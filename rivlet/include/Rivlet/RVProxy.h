// The proxy setting of the process: the proxy server's URI with its credentials and bypass list, its
// JSON form, and the one current proxy that new outgoing connections consult, with its observers.
#pragma once

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVURI.h"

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

    // The adapters that speak to the proxy (HTTP CONNECT, SOCKS4, SOCKS5) are links of a source's
    // adapter chain and are chosen from the current proxy when a connection is made.

    smart_ref<rivlet::uri> uri;
    std::vector<std::string> bypass_list;
    std::string authorization; // base64 of "user:password"; empty without credentials
};

} // namespace rivlet
