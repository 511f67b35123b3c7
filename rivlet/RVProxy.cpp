// The proxy setting: its JSON form, comparison, credentials, the direct-connection rule, the
// process-wide current proxy with its observers, and the adapters that negotiate with the proxy.
#include "Rivlet/RVProxy.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace rivlet {

namespace {

// Shared by every proxy call and adapter in the process: the current setting, the observers in the
// order they were added, the callback that asks for credentials, and how often it supplied them.
struct proxy_state {
    smart_ref<proxy> current;
    std::vector<std::pair<cookie*, proxy::observer>> observers;
    std::function<bool()> credentials_callback;
    std::uint64_t credentials_given = 0;
};

// Lives until the end of the process, so that cookies released late still find their list.
proxy_state& state() {
    static proxy_state* the_state = new proxy_state();
    return *the_state;
}

// Any member that is not a string reads as an empty string.
std::string text_of(json::value& member) {
    return member.type() == json::string_type ? member.as_string() : std::string();
}

} // namespace

proxy::proxy(const smart_ref<rivlet::uri>& server) : uri(server) {}

// A "uri" that is not a string leaves uri null, which makes this a no-proxy setting; bypass
// entries that are not strings become empty strings.
proxy::proxy(json::value& source) {
    const smart_ref<json::value> server = source["uri"];
    if (server->type() == json::string_type)
        uri = make_ref<rivlet::uri>(server->as_string());
    authorization = text_of(*source["authorization"]);
    const smart_ref<json::value> list = source["bypass"];
    if (list->type() == json::array_type)
        for (std::size_t i = 0; i < list->size(); ++i)
            bypass_list.push_back(text_of(*list->element(i)));
}

// A null uri writes no "uri" member and an empty bypass list writes no "bypass", but
// "authorization" is always written, empty or not.
void proxy::to_json(json::value& target) const {
    if (uri)
        target["uri"]->assign(json::value(uri->to_string()));
    target["authorization"]->assign(json::value(authorization));
    if (!bypass_list.empty()) {
        const smart_ref<json::value> list = json::make_array();
        for (const std::string& entry : bypass_list)
            list->push_back(json::make_value(entry));
        target["bypass"]->assign(*list);
    }
}

// Two settings without a uri are equal whatever their authorization; otherwise both the uri texts
// and the authorization must match, and the bypass list is not compared.
bool proxy::equals(const object& other) const {
    const auto* that = dynamic_cast<const proxy*>(&other);
    if (that == nullptr)
        return false;
    if (!uri || !that->uri)
        return !uri && !that->uri;
    return uri->to_string() == that->uri->to_string() && authorization == that->authorization;
}

bool proxy::equals(const smart_ref<proxy>& other) const {
    return other && equals(static_cast<const object&>(*other));
}

bool proxy::is_http() const {
    return uri && uri->scheme == "http";
}

// authorization holds base64 of "user:password" and is split at the first colon, so "a:p:w" gives
// user "a" and password "p:w"; without a colon both outputs keep their values.
void proxy::credentials(std::string& user, std::string& password) const {
    const std::string decoded = base64::decode(authorization);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
}

// True when there is no proxy uri to go through, or the target is the loopback host by name or by
// IPv4 address.
bool proxy::bypass(const rivlet::uri& target) const {
    return !uri || target.host == "localhost" || target.host == "127.0.0.1";
}

// Never null: before any set_current, or after setting null, this returns the shared no-proxy
// setting.
smart_ref<proxy> proxy::current() {
    const smart_ref<proxy>& held = state().current;
    return held ? held : none();
}

void proxy::set_current(const smart_ref<proxy>& next) {
    proxy_state& s = state();
    const smart_ref<proxy> chosen = next ? next : none();
    // Setting an equal proxy again notifies no one; the first call always goes through because
    // current starts null.
    if (s.current && s.current->equals(chosen))
        return;
    s.current = chosen;
    // Observers may add or remove observers, so walk by index with a copy of each.
    for (std::size_t i = 0; i < s.observers.size(); ++i) {
        const observer callback = s.observers[i].second;
        callback(chosen);
    }
}

// Allocated once and never freed, like the state, so references to it stay valid until the process
// ends.
const smart_ref<proxy>& proxy::none() {
    static const smart_ref<proxy>* empty = new smart_ref<proxy>(make_ref<proxy>());
    return *empty;
}

// With a registration, the cookie is given a callback that removes this entry, which is keyed by
// the cookie's address; without one the entry is keyed by null.
void proxy::add_observer(std::shared_ptr<cookie>* registration, observer callback) {
    cookie* key = nullptr;
    if (registration != nullptr) {
        *registration = std::make_shared<cookie>([](cookie* c) { remove_observer(c); });
        key = registration->get();
    }
    state().observers.emplace_back(key, std::move(callback));
}

// Removes only the first entry with this key; an unknown key changes nothing.
void proxy::remove_observer(cookie* registration) {
    auto& observers = state().observers;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if (it->first == registration) {
            observers.erase(it);
            return;
        }
    }
}

std::function<bool()>& proxy::credentials_callback() {
    return state().credentials_callback;
}

std::uint64_t proxy::credentials_given() {
    return state().credentials_given;
}

} // namespace rivlet

// The adapters.

namespace rivlet {

namespace {

constexpr std::uint8_t socks4_version = 0x04;
constexpr std::uint8_t socks5_version = 0x05;
constexpr std::uint8_t socks_connect = 0x01;
constexpr std::uint8_t socks4_granted = 90;
constexpr std::uint8_t socks5_no_authentication = 0x00;
constexpr std::uint8_t socks5_user_password = 0x02;
constexpr std::uint8_t socks5_no_acceptable_method = 0xFF;
constexpr std::uint8_t socks5_credentials_version = 0x01;
constexpr std::uint8_t socks5_ipv4 = 0x01;
constexpr std::uint8_t socks5_name = 0x03;
constexpr std::uint8_t socks5_ipv6 = 0x04;
constexpr std::size_t socks5_longest_text = 255;

// Writes the port high byte first, as both SOCKS versions expect: 8080 (0x1F90) becomes 0x1F,
// 0x90.
void append_port(std::vector<unsigned char>& message, std::int32_t port) {
    message.push_back(static_cast<unsigned char>((port >> 8) & 0xFF));
    message.push_back(static_cast<unsigned char>(port & 0xFF));
}

// The first address of the family in the list, or null.
smart_ref<ip::address> first_of(const ip::address::list& addresses, std::int32_t family) {
    for (const smart_ref<ip::address>& candidate : addresses)
        if (candidate && candidate->family == family)
            return candidate;
    return nullptr;
}

} // namespace

// Reads the current setting once and the adapter keeps that setting; no uri or an unknown scheme
// gives null, meaning no adapter.
source::adapter* proxy::make_adapter(bool tunnel) {
    const smart_ref<proxy> setting = current();
    if (!setting->uri)
        return nullptr;
    const std::string& scheme = setting->uri->scheme;
    if (scheme == "http")
        return new http_adapter(setting, tunnel);
    if (scheme == "socks4")
        return new socks4_adapter(setting);
    if (scheme == "socks5")
        return new socks5_adapter(setting);
    return nullptr;
}

// The layer below connects to the proxy's uri, not the target, and the target is kept for the
// handshake; without a layer below or a proxy uri the completion gets -1 at once.
void proxy_adapter::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    m_target = target;
    if (next == nullptr || !m_proxy->uri) {
        completion(-1, target, ip::address::list());
        return;
    }
    next->connect(m_proxy->uri, std::move(completion));
}

// Until the tunnel is up, data is copied and queued with its completion, and flush_pending later
// sends it in order.
void proxy_adapter::send(const unsigned char* data, std::size_t length, send_completion completion) {
    if (m_tunnel_up) {
        next->send(data, length, std::move(completion));
        return;
    }
    m_pending.push_back(pending_send{std::vector<unsigned char>(data, data + length), std::move(completion)});
}

// Runs the lower handshake, then resolves the target host locally and hands the addresses to
// start, which must send the first proxy message or return false; the completion gets the lower
// error, the resolver error, -1 if the source closed meanwhile or start failed, else 0.
void proxy_adapter::handshake_then_resolve(const smart_ref<rivlet::uri>& target,
                                           const smart_ref<endpoint>& remote, handshake_completion completion,
                                           std::function<bool(const ip::address::list&)> start) {
    // Held by the callbacks so the source can still be asked whether it closed when they run.
    const smart_ref<source> keep = owner;
    next->handshake(target, remote, [this, keep, completion = std::move(completion), start](status result) {
        if (result != 0 || keep->is_closed()) {
            completion(result != 0 ? result : -1);
            return;
        }
        ip::address::resolve(m_target->host,
                             [keep, completion, start](status resolved, const ip::address::list& addresses) {
                                 if (keep->is_closed()) {
                                     completion(-1);
                                     return;
                                 }
                                 if (resolved != 0) {
                                     completion(resolved);
                                     return;
                                 }
                                 completion(start(addresses) ? 0 : -1);
                             });
    });
}

// Gives up when no callback is set or max_credential_retries asks were already made by this
// adapter; every ask counts as a retry, even a refused one, and only a yes raises the process-wide
// credentials_given count.
bool proxy_adapter::ask_for_credentials() {
    const std::function<bool()>& ask = proxy::credentials_callback();
    if (!ask || m_credential_retries >= max_credential_retries)
        return false;
    ++m_credential_retries;
    if (!ask())
        return false;
    ++state().credentials_given;
    return true;
}

// The queue is moved out first, so any send a completion starts lands in the emptied m_pending
// instead of the list being walked.
void proxy_adapter::fail_pending() {
    std::deque<pending_send> queued = std::move(m_pending);
    m_pending.clear();
    for (pending_send& entry : queued)
        entry.completion(-1, nullptr, 0);
}

// Marks the tunnel up before sending, so a send made from a completion goes straight down instead
// of queueing; returns false when the source closed during the flush.
bool proxy_adapter::flush_pending() {
    m_tunnel_up = true;
    const smart_ref<source> keep = owner;
    std::deque<pending_send> queued = std::move(m_pending);
    m_pending.clear();
    // A completion may close the source, which deletes this adapter: test before every use of it.
    while (!queued.empty()) {
        pending_send entry = std::move(queued.front());
        queued.pop_front();
        if (keep->is_closed())
            entry.completion(-1, nullptr, 0);
        else
            next->send(entry.bytes.data(), entry.bytes.size(), entry.completion);
    }
    return !keep->is_closed();
}

// Writes straight to the layer below through the owner, past this adapter's own queue; a failure
// is only logged, at a limited rate.
void proxy_adapter::send_below(const std::vector<unsigned char>& message) {
    owner->send_from(next, message.data(), message.size(), [](status result) {
        if (result != 0)
            RV_LOG_LIMITED(log::error, "send failed: %d", result);
    });
}

// HTTP.

std::string http_adapter::connect_request(const rivlet::uri& target, const proxy& setting) {
    // A host holding a colon is an IPv6 literal and is bracketed: host ::1 with port 443 gives the
    // authority "[::1]:443".
    const bool bracketed = target.host.find(':') != std::string::npos;
    const std::string authority =
        (bracketed ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    request += "Proxy-Connection: keep-alive\r\n";
    request += "Connection: keep-alive\r\n";
    request += "Host: " + authority + "\r\n";
    // authorization is sent as it is stored, already base64.
    if (!setting.authorization.empty())
        request += "Proxy-Authorization: basic " + setting.authorization + "\r\n";
    request += "\r\n";
    return request;
}

// Reads the number after "HTTP/1.0 " or "HTTP/1.1 " and keeps its low 16 bits, so "HTTP/1.1 407
// Proxy Authentication Required" gives 407; a bad prefix, no digits, an out-of-range number or
// zero gives 65535.
std::uint16_t http_adapter::status_code(const std::string& reply) {
    constexpr std::uint16_t malformed = 65535;
    if (reply.size() < 9 || reply.compare(0, 7, "HTTP/1.") != 0 || (reply[7] != '0' && reply[7] != '1') ||
        reply[8] != ' ')
        return malformed;
    const char* start = reply.c_str() + 9;
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || code == 0)
        return malformed;
    const auto cut = static_cast<std::uint16_t>(static_cast<unsigned long>(code) & 0xFFFF);
    return cut == 0 ? malformed : cut;
}

bool http_adapter::keeps_connection(const std::string& head) {
    if (head.compare(0, 9, "HTTP/1.1 ") != 0)
        return false;
    std::string lower;
    for (const char c : head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Finds each line starting with the header name and a colon and tests whether it contains
    // value_part; the leading CRLF keeps "connection" from matching inside "proxy-connection", and
    // the head must end with CRLF for its last line to be bounded.
    const auto has_line = [&lower](const std::string& name, const std::string& value_part) {
        for (std::size_t at = lower.find("\r\n" + name + ":"); at != std::string::npos;
             at = lower.find("\r\n" + name + ":", at + 2)) {
            const std::size_t end = lower.find("\r\n", at + 2);
            if (lower.substr(at, end - at).find(value_part) != std::string::npos)
                return true;
        }
        return false;
    };
    // A body would have to be read past before the next reply; a new connection is simpler.
    if (has_line("connection", "close") || has_line("proxy-connection", "close") ||
        has_line("transfer-encoding", ""))
        return false;
    for (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos;
         at = lower.find("\r\ncontent-length:", at + 2)) {
        const std::size_t end = lower.find("\r\n", at + 2);
        // 17 is the length of CRLF plus "content-length:"; a value of only spaces, tabs and zeros,
        // as in "Content-Length: 0", means there is no body to skip.
        const std::string value = lower.substr(at + 17, end - at - 17);
        if (value.find_first_not_of(" \t0") != std::string::npos)
            return false;
    }
    return true;
}

void http_adapter::send_connect() {
    const std::string request = connect_request(*m_target, *m_proxy);
    send_below(std::vector<unsigned char>(request.begin(), request.end()));
}

// With tunnel set the CONNECT request goes out once the lower handshake succeeds, otherwise queued
// data flows at once; the completion reports success before any CONNECT reply, so sends made in
// the meantime still queue.
void http_adapter::handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                             handshake_completion completion) {
    const smart_ref<source> keep = owner;
    next->handshake(target, remote, [this, keep, completion = std::move(completion)](status result) {
        if (result != 0 || keep->is_closed()) {
            completion(result != 0 ? result : -1);
            return;
        }
        if (m_tunnel)
            send_connect();
        else
            flush_pending();
        completion(0);
    });
}

void http_adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    const smart_ref<source> keep = owner;
    next->recv(data, length,
               [this, keep, completion = std::move(completion)](status result, const unsigned char* bytes,
                                                                std::size_t count, bool more) {
                   // Once the tunnel is up, on an error or on an empty read, data passes up
                   // untouched.
                   if (keep->is_closed() || m_tunnel_up || result != 0 || count == 0) {
                       completion(result, bytes, count, more);
                       return;
                   }
                   m_reply.append(reinterpret_cast<const char*>(bytes), count);
                   const std::size_t head_end = m_reply.find("\r\n\r\n");
                   // A head not yet complete reports zero bytes so the caller reads again; past
                   // max_reply_size it fails with 65535, the same code as a malformed status line.
                   if (head_end == std::string::npos) {
                       if (m_reply.size() > max_reply_size) {
                           RV_LOG(log::error, "proxy reply head longer than %zu bytes", max_reply_size);
                           fail_pending();
                           completion(65535, nullptr, 0, false);
                           return;
                       }
                       completion(0, nullptr, 0, false);
                       return;
                   }
                   const std::uint16_t code = status_code(m_reply);
                   if (code == 200) {
                       // Bytes after the blank line already belong to the tunnel and are handed up
                       // as its first data.
                       const std::string rest = m_reply.substr(head_end + 4);
                       m_reply.clear();
                       flush_pending();
                       completion(0, reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), false);
                       return;
                   }
                   if (code == 407 && ask_for_credentials()) {
                       // The head is cut just after its last header's CRLF so keeps_connection can
                       // bound every line; a reusable connection gets a fresh CONNECT at once.
                       if (keeps_connection(m_reply.substr(0, head_end + 2))) {
                           m_reply.clear();
                           send_connect();
                           completion(0, nullptr, 0, false);
                           return;
                       }
                       // The proxy closes this connection (tinyproxy does): the next try needs a new
                       // one, which the HTTP client makes when credentials were given.
                       RV_LOG(log::info, "proxy asked for credentials and ends this connection");
                       fail_pending();
                       completion(code, nullptr, 0, false);
                       return;
                   }
                   // Any other status, or a 407 that cannot be retried, fails every queued send
                   // and hands the status up as the error.
                   RV_LOG(log::error, "proxy refused the tunnel: %u", static_cast<unsigned>(code));
                   fail_pending();
                   completion(code, nullptr, 0, false);
               });
}

// SOCKS4.

void socks4_adapter::handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                               handshake_completion completion) {
    // The SOCKS4 request carries only an IPv4 address, so the target is resolved here and its
    // first IPv4 address used; a target with none fails the handshake.
    handshake_then_resolve(target, remote, std::move(completion), [this](const ip::address::list& addresses) {
        const smart_ref<ip::address> v4 = first_of(addresses, ip::address::v4);
        if (!v4) {
            RV_LOG(log::error, "no IPv4 address for %s: SOCKS4 cannot reach it", m_target->host.c_str());
            return false;
        }
        // Version, connect command, port high byte first, four address bytes and a terminated
        // empty user id; port 80 puts 00 50 right after 04 01.
        std::vector<unsigned char> request = {socks4_version, socks_connect};
        append_port(request, m_target->port);
        request.insert(request.end(), v4->bytes.begin(), v4->bytes.begin() + 4);
        request.push_back(0x00); // empty user id
        send_below(request);
        return true;
    });
}

void socks4_adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    const smart_ref<source> keep = owner;
    next->recv(data, length,
               [this, keep, completion = std::move(completion)](status result, const unsigned char* bytes,
                                                                std::size_t count, bool more) {
                   if (keep->is_closed() || m_tunnel_up || result != 0 || count == 0) {
                       completion(result, bytes, count, more);
                       return;
                   }
                   // Replies may arrive split, so nothing is judged until reply_size bytes have
                   // come.
                   m_reply.insert(m_reply.end(), bytes, bytes + count);
                   if (m_reply.size() < reply_size) {
                       completion(0, nullptr, 0, false);
                       return;
                   }
                   if (m_reply[0] != 0x00) {
                       RV_LOG(log::error, "expecting 0x00, received 0x%x", static_cast<unsigned>(m_reply[0]));
                       fail_pending();
                       completion(-1, nullptr, 0, false);
                       return;
                   }
                   // The second byte is the status, and only socks4_granted opens the tunnel.
                   if (m_reply[1] != socks4_granted) {
                       RV_LOG(log::error, "SOCKS4 proxy refused the connection: %u",
                              static_cast<unsigned>(m_reply[1]));
                       fail_pending();
                       completion(-1, nullptr, 0, false);
                       return;
                   }
                   // Anything past the reply is already tunnel data and is handed up.
                   const std::vector<unsigned char> rest(m_reply.begin() + reply_size, m_reply.end());
                   m_reply.clear();
                   flush_pending();
                   completion(0, rest.data(), rest.size(), false);
               });
}

// SOCKS5.

std::vector<unsigned char> socks5_adapter::greeting(const proxy& setting) {
    // Offers exactly one method: user and password when the setting has an authorization, no
    // authentication otherwise.
    return {socks5_version, 0x01,
            setting.authorization.empty() ? socks5_no_authentication : socks5_user_password};
}

// Builds the user and password exchange as version, user length, user, password length, password;
// each text is cut to 255 bytes so its length fits in one byte.
std::vector<unsigned char> socks5_adapter::credentials_message(const proxy& setting) {
    std::string user, password;
    setting.credentials(user, password);
    user.resize(std::min(user.size(), socks5_longest_text));
    password.resize(std::min(password.size(), socks5_longest_text));
    std::vector<unsigned char> message = {socks5_credentials_version,
                                          static_cast<unsigned char>(user.size())};
    message.insert(message.end(), user.begin(), user.end());
    message.push_back(static_cast<unsigned char>(password.size()));
    message.insert(message.end(), password.begin(), password.end());
    return message;
}

// Total connect-reply length is four fixed bytes, the address and two port bytes: IPv4 gives
// 4+4+2=10, IPv6 4+16+2=22, and a name 4+1+length+2, so a 9-byte name needs 16; zero marks an
// unknown type.
std::size_t socks5_adapter::reply_length(std::uint8_t address_type, std::uint8_t name_length) {
    switch (address_type) {
    case socks5_ipv4:
        return 10;
    case socks5_ipv6:
        return 22;
    case socks5_name:
        return 7 + static_cast<std::size_t>(name_length);
    default:
        return 0;
    }
}

void socks5_adapter::send_greeting() {
    const std::vector<unsigned char> message = greeting(*m_proxy);
    // The method is remembered because the proxy's answer must echo it.
    m_offered_method = message[2];
    m_state = greeting_sent;
    send_below(message);
}

void socks5_adapter::send_credentials() {
    m_state = credentials_sent;
    send_below(credentials_message(*m_proxy));
}

// Always sends a resolved address, never a name; the sockaddr holds the address in network order
// already, and the port is turned to host order so append_port can write it high byte first.
void socks5_adapter::send_request() {
    m_state = request_sent;
    std::vector<unsigned char> request = {socks5_version, socks_connect, 0x00};
    if (m_target_address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&m_target_address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
        request.push_back(socks5_ipv6);
        request.insert(request.end(), bytes, bytes + 16);
        append_port(request, ntohs(v6->sin6_port));
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&m_target_address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
        request.push_back(socks5_ipv4);
        request.insert(request.end(), bytes, bytes + 4);
        append_port(request, ntohs(v4->sin_port));
    }
    send_below(request);
}

void socks5_adapter::handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                               handshake_completion completion) {
    // IPv4 is preferred, and IPv6 is used only when no IPv4 address came back.
    handshake_then_resolve(target, remote, std::move(completion), [this](const ip::address::list& addresses) {
        smart_ref<ip::address> chosen = first_of(addresses, ip::address::v4);
        if (!chosen)
            chosen = first_of(addresses, ip::address::v6);
        if (!chosen) {
            RV_LOG(log::error, "no address for %s", m_target->host.c_str());
            return false;
        }
        // The address and port are stored for send_request, which runs only after the greeting and
        // any credentials exchange.
        ip::endpoint(chosen, static_cast<std::uint16_t>(m_target->port)).to_sockaddr(m_target_address);
        send_greeting();
        return true;
    });
}

void socks5_adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    const smart_ref<source> keep = owner;
    next->recv(data, length,
               [this, keep, completion = std::move(completion)](status result, const unsigned char* bytes,
                                                                std::size_t count, bool more) {
                   if (keep->is_closed() || m_tunnel_up || result != 0 || count == 0) {
                       completion(result, bytes, count, more);
                       return;
                   }
                   m_reply.insert(m_reply.end(), bytes, bytes + count);
                   // Each step takes its reply off the front; whatever follows is read by the next step.
                   for (;;) {
                       if (m_state == greeting_sent) {
                           if (m_reply.size() < 2)
                               break;
                           if (m_reply[0] == socks5_version && m_reply[1] == m_offered_method) {
                               m_reply.erase(m_reply.begin(), m_reply.begin() + 2);
                               if (m_offered_method == socks5_user_password)
                                   send_credentials();
                               else
                                   send_request();
                               continue;
                           }
                           // A proxy that refuses "no authentication" gets a new greeting once the
                           // credentials callback says yes; everything received so far is dropped.
                           if (m_offered_method == socks5_no_authentication &&
                               m_reply[1] == socks5_no_acceptable_method && ask_for_credentials()) {
                               m_reply.clear();
                               send_greeting();
                               break;
                           }
                           RV_LOG(log::error, "SOCKS5 proxy refused the method: 0x%x",
                                  static_cast<unsigned>(m_reply[1]));
                           fail_pending();
                           completion(-1, nullptr, 0, false);
                           return;
                       }
                       if (m_state == credentials_sent) {
                           if (m_reply.size() < 2)
                               break;
                           if (m_reply[0] == socks5_credentials_version && m_reply[1] == 0x00) {
                               m_reply.erase(m_reply.begin(), m_reply.begin() + 2);
                               send_request();
                               continue;
                           }
                           RV_LOG(log::error, "SOCKS5 proxy refused the credentials");
                           fail_pending();
                           completion(-1, nullptr, 0, false);
                           return;
                       }
                       // The connect reply.
                       if (m_reply.size() < 4)
                           break;
                       // Byte 1 is the reply code, and only zero opens the tunnel.
                       if (m_reply[0] != socks5_version || m_reply[1] != 0x00) {
                           RV_LOG(log::error, "SOCKS5 proxy refused the connection: 0x%x",
                                  static_cast<unsigned>(m_reply[1]));
                           fail_pending();
                           completion(-1, nullptr, 0, false);
                           return;
                       }
                       // A name-type reply carries its length in byte 4, which must have arrived
                       // before the total length is known.
                       if (m_reply[3] == socks5_name && m_reply.size() < 5)
                           break;
                       const std::size_t needed =
                           reply_length(m_reply[3], m_reply.size() > 4 ? m_reply[4] : 0);
                       if (needed == 0) {
                           RV_LOG(log::error, "SOCKS5 reply with address type 0x%x",
                                  static_cast<unsigned>(m_reply[3]));
                           fail_pending();
                           completion(-1, nullptr, 0, false);
                           return;
                       }
                       if (m_reply.size() < needed)
                           break;
                       const std::vector<unsigned char> rest(
                           m_reply.begin() + static_cast<std::ptrdiff_t>(needed), m_reply.end());
                       m_reply.clear();
                       flush_pending();
                       completion(0, rest.data(), rest.size(), false);
                       return;
                   }
                   // Reached when the current step needs more bytes: zero bytes go up so the
                   // caller reads again.
                   completion(0, nullptr, 0, false);
               });
}

} // namespace rivlet
