// The service's one port: the listening sockets over IPv4 and IPv6, the certificate kept for its TLS, the
// accept loop that puts TLS in front of connections that do not begin like plain HTTP, and the routes
// "/jsonrpc", "/ping" and OPTIONS.
#include "daemon.h"
#include "daemon_win32.h"

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include "winapi/folders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using rivlet::smart_ref;
namespace http = rivlet::http;

namespace {

// The service's TLS certificate and its key (owner-only), in the service's folder.
constexpr const char* certificate_file_name = tavrel::daemon_win32::certificate_file_name;
constexpr const char* key_file_name = tavrel::daemon_win32::certificate_key_file_name;

// The first bytes of a connection that tell plain HTTP from TLS.
constexpr std::size_t peek_length = 4;
const char* const plain_prefixes[] = {"get", "pos", "opt", "hea"};
// The content type of a TLS record that carries a handshake, the first byte of a ClientHello.
constexpr unsigned char tls_handshake_record = 0x16;

// Whether the first count bytes (up to 3 of them) begin like plain HTTP.
bool begins_like_plain_http(const unsigned char* data, std::size_t count) {
    for (const char* prefix : plain_prefixes) {
        bool same = true;
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 3) && same; ++i)
            same = std::tolower(data[i]) == prefix[i];
        if (same)
            return true;
    }
    return false;
}

bool looks_like_plain_http(const unsigned char* data) {
    return begins_like_plain_http(data, 3);
}

std::string peer_text(const smart_ref<rivlet::socket>& socket) {
    const smart_ref<rivlet::endpoint> peer = socket->peer();
    return peer ? peer->to_string() : std::string();
}

bool is_loopback_peer(const smart_ref<rivlet::endpoint>& peer) {
    const auto* ip = dynamic_cast<const rivlet::ip::endpoint*>(peer.get());
    if (ip == nullptr || !ip->address)
        return false;
    const rivlet::ip::address& address = *ip->address;
    if (address.family == rivlet::ip::address::v4)
        return address.bytes[0] == 127;
    if (address.family != rivlet::ip::address::v6)
        return false;
    // ::1, or an IPv4 loopback address mapped into IPv6.
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.bytes.data(), loopback, 16) == 0 ||
           (std::memcmp(address.bytes.data(), mapped, 12) == 0 && address.bytes[12] == 127);
}

// A Host header naming this machine's loopback: "localhost", "127.0.0.1" or "[::1]", with or
// without a port. Web pages that reach the port through another name are refused.
bool is_loopback_host(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos)
            return false;
        name = name.substr(1, close - 1);
    } else {
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos)
            name.erase(colon);
    }
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

smart_ref<http::response> empty_answer(std::uint16_t status, bool keep_alive) {
    smart_ref<http::response> answer = rivlet::make_ref<http::response>(1, 1, status, keep_alive);
    if (!keep_alive)
        answer->set_header("Connection", "Close");
    answer->set_header("Content-Length", 0);
    return answer;
}

// The service API serves only this machine's own programs: a loopback peer, a loopback Host, and no
// web page behind the request (browsers always send Origin with a WebSocket handshake).
bool api_request_allowed(const smart_ref<http::request>& request,
                         const smart_ref<http::connection>& current) {
    if (!current || !is_loopback_peer(current->peer())) {
        RV_LOG(rivlet::log::warning, "refusing the service API to a peer that is not this machine");
        return false;
    }
    if (!request->header("Origin").empty()) {
        RV_LOG(rivlet::log::warning, "refusing the service API to a web page");
        return false;
    }
    if (!is_loopback_host(request->header("Host"))) {
        RV_LOG(rivlet::log::warning, "refusing the service API to a request for another host");
        return false;
    }
    return true;
}

int serve_json_rpc(const smart_ref<http::request>& request,
                   const http::connection::respond_function& respond) {
    const smart_ref<http::connection> current = http::connection::current();
    if (!api_request_allowed(request, current)) {
        respond(empty_answer(403, false), true);
        return 0;
    }
    if (request->upgrade.find("websocket") == std::string::npos) {
        respond(empty_answer(404, false), true);
        return 0;
    }
    if (current->upgrade_to_ws(request, respond)) {
        const smart_ref<rivlet::json::connection> peer = rivlet::make_ref<rivlet::json::connection>();
        current->hand_over(peer);
        rivlet::json::server::add_connection(peer);
    }
    return 0;
}

int serve_options(const smart_ref<http::request>& request,
                  const http::connection::respond_function& respond) {
    // Any "TLS/1.x" token: a 426 of a secure printer names "TLS/1.2".
    if (request->upgrade.find("TLS/1.") != std::string::npos)
        http::connection::current()->upgrade_to_tls(request, respond);
    smart_ref<http::response> answer = rivlet::make_ref<http::response>(1, 1, 200, false);
    answer->set_header("Allow", "GET, HEAD, OPTIONS, POST");
    // Without a length a client would wait for the close to know the answer is complete.
    answer->set_header("Content-Length", 0);
    respond(answer, false);
    return 0;
}

int serve_ping(const smart_ref<http::request>&, const http::connection::respond_function& respond) {
    smart_ref<http::response> answer = rivlet::make_ref<http::response>(1, 1, 200, true);
    answer->set_header("Content-Type", "text/plain");
    answer->set_header("Content-Length", 4);
    answer->write("pong", 4);
    respond(answer, false);
    return 0;
}

void drop_stale(const smart_ref<rivlet::socket>& socket, const std::string& peer) {
    RV_LOG(rivlet::log::error, "garbage collecting stale http connection from %s (%s)", peer.c_str(), "");
    socket->close(true);
}

// Serves a connection from its first bytes: TLS in front unless they begin like plain HTTP. Bytes
// already read from the socket (read true) go back in front of what it brings next.
void serve_from(const smart_ref<rivlet::socket>& socket, const std::string& peer, const unsigned char* data,
                std::size_t length, bool read) {
    if (!looks_like_plain_http(data)) {
        RV_LOG(rivlet::log::info, "upgrading http connection as it appears to be encrypted");
        socket->add(rivlet::tls_adapter::make_server());
    }
    if (read) {
        socket->receive_from(socket->tail(), data, length);
        if (socket->is_closed())
            return;
    }
    http::server::make_connection()->run(socket);
    socket->add_observer(nullptr, [peer] {
        RV_LOG(rivlet::log::info, "closing http connection from %s (%s)", peer.c_str(), "");
    });
}

// A connection whose first segment was too short to tell TLS from plain HTTP (TCP keeps no segment
// bounds): its bytes are read until there are enough, within the time its first bytes have, the run
// loop serving others meanwhile. Bytes that begin neither end it at once.
struct short_start {
    smart_ref<rivlet::socket> socket;
    std::string peer;
    std::vector<unsigned char> bytes;
    void* timer = nullptr;

    void end_wait() {
        if (timer != nullptr)
            rivlet::runloop::instance()->cancel(std::exchange(timer, nullptr));
    }
};

void read_start(const std::shared_ptr<short_start>& start) {
    start->socket->recv([start](rivlet::status status, const unsigned char* data, unsigned long long length) {
        if (start->timer == nullptr)
            return;
        if (status != rivlet::error::none || length == 0) {
            start->end_wait();
            drop_stale(start->socket, start->peer);
            return;
        }
        start->bytes.insert(start->bytes.end(), data, data + length);
        if (start->bytes.size() >= peek_length) {
            start->end_wait();
            serve_from(start->socket, start->peer, start->bytes.data(), start->bytes.size(), true);
            return;
        }
        if (!begins_like_plain_http(start->bytes.data(), start->bytes.size()) &&
            start->bytes.front() != tls_handshake_record) {
            start->end_wait();
            drop_stale(start->socket, start->peer);
            return;
        }
        read_start(start);
    });
}

void wait_for_start(const smart_ref<rivlet::socket>& socket, const std::string& peer) {
    auto start = std::make_shared<short_start>();
    start->socket = socket;
    start->peer = peer;
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    start->timer = loop->create_timer(rivlet::runloop::fd::first_bytes_timeout());
    // The timer's handler holds the wait until it ends; the read's handler goes with the close.
    loop->schedule(start->timer, [start](void*) {
        if (start->timer == nullptr)
            return;
        start->end_wait();
        RV_LOG(rivlet::log::info, "closing %s: too few first bytes within %u ms", start->peer.c_str(),
               rivlet::runloop::fd::first_bytes_timeout());
        start->socket->close(true);
    });
    read_start(start);
}

void serve_connection(rivlet::status status, const smart_ref<rivlet::socket>& socket,
                      const unsigned char* data, unsigned long long length) {
    if (status != rivlet::error::none || !socket) {
        RV_LOG(rivlet::log::error, "accept failed");
        return;
    }
    const std::string peer = peer_text(socket);
    RV_LOG(rivlet::log::info, "accepted http connection from %s (%s)", peer.c_str(), "");
    if (length >= peek_length) {
        serve_from(socket, peer, data, static_cast<std::size_t>(length), false);
        return;
    }
    if (length == 0 || (!begins_like_plain_http(data, static_cast<std::size_t>(length)) &&
                        data[0] != tls_handshake_record)) {
        drop_stale(socket, peer);
        return;
    }
    wait_for_start(socket, peer);
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The names clients reach this computer by: its name, its name in "local." and its name in every
// wide-area zone it serves.
std::vector<std::string> certificate_names() {
    const std::string host = ascii_lower(rivlet::platform::host_name());
    std::vector<std::string> names = {host, host + ".local"};
    for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next()) {
        const smart_ref<tavrel::nomspace> row = rows.get();
        if (!row->is_wide_area())
            continue;
        std::string domain = ascii_lower(row->host());
        while (!domain.empty() && domain.back() == '.')
            domain.pop_back();
        if (!domain.empty())
            names.push_back(host + "." + domain);
    }
    return names;
}

const char* family_name(int family) {
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

void accept_next(const smart_ref<rivlet::ip::tcp::acceptor>& acceptor) {
    // The acceptor keeps taking connections while earlier ones still wait for their first bytes.
    rivlet::ip::tcp::acceptor* raw = acceptor.get();
    raw->accept(peek_length, [raw](rivlet::status status, smart_ref<rivlet::socket> socket,
                                   const unsigned char* data, unsigned long long length) {
        serve_connection(status, socket, data, length);
        if (raw->is_open())
            accept_next(smart_ref<rivlet::ip::tcp::acceptor>(raw));
    });
}

} // namespace

// Clients that trust a certificate on first use see the same one after every start, so it lives in
// the service's folder beside the database (and goes with it into a copy of the folder). A start that
// cannot keep it there would serve another one after every start: it does not serve.
bool daemon_impl::keep_certificate() {
    const std::string folder = winapi::common_app_data_folder() + "/" +
                               tavrel::daemon_win32::maker_folder_name + "/" +
                               tavrel::daemon_win32::service_folder_name;
    std::string failure;
    if (rivlet::tls_adapter::keep_identity(folder + "/" + certificate_file_name, folder + "/" + key_file_name,
                                           certificate_names(), &failure))
        return true;
    RV_LOG(rivlet::log::error, "unable to keep a certificate in %s (%s): the service does not start",
           folder.c_str(), failure.empty() ? "it could not be made" : failure.c_str());
    return false;
}

bool daemon_impl::open_listeners() {
    if (listeners_opened_)
        return true;
    listeners_opened_ = true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(service_port);
    const int result = ::getaddrinfo(nullptr, service.c_str(), &hints, &addresses);
    if (result != 0) {
        RV_LOG(rivlet::log::error, "%s", ::gai_strerror(result));
        return true;
    }
    bool in_use = false;
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        const int family = entry->ai_family == AF_INET6 ? AF_INET6 : AF_INET;
        // Another program's port is told in these words, before the run loop would tell a bind's error.
        const int error = rivlet::bind_error(entry->ai_addr, entry->ai_addrlen, SOCK_STREAM);
        if (error == EADDRINUSE) {
            port_families_.emplace_back(family, error);
            in_use = true;
            continue;
        }
        const smart_ref<rivlet::ip::tcp::acceptor> acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
            rivlet::make_ref<rivlet::ip::endpoint>(entry), family);
        if (!acceptor->is_open()) {
            RV_LOG(rivlet::log::error, "unable to create %s server socket on port %d", family_name(family),
                   service_port);
            port_families_.emplace_back(family, error != 0 ? error : EINVAL);
            continue;
        }
        port_families_.emplace_back(family, 0);
        acceptors.push_back(acceptor);
    }
    ::freeaddrinfo(addresses);
    if (acceptors.empty()) {
        if (in_use)
            RV_LOG(rivlet::log::error, "port %d is in use by another program: the service does not start",
                   service_port);
        else
            RV_LOG(rivlet::log::error,
                   "unable to create listen sockets on port %d: the service does not start", service_port);
        return false;
    }
    // Said at the warning level too: the ready line that tells it is information.
    std::string taken;
    std::string listening;
    for (const auto& [family, error] : port_families_) {
        std::string& list = error == 0 ? listening : taken;
        if (error == 0 || error == EADDRINUSE)
            list += (list.empty() ? "" : " and ") + std::string(family_name(family));
    }
    if (!taken.empty())
        RV_LOG(rivlet::log::warning, "port %d on %s is in use by another program: serving on %s only",
               service_port, taken.c_str(), listening.c_str());
    return true;
}

rivlet::status daemon_impl::listen() {
    if (!open_listeners() || acceptors.empty())
        return rivlet::error::internal_error;
    for (const smart_ref<rivlet::ip::tcp::acceptor>& acceptor : acceptors)
        accept_next(acceptor);
    return rivlet::error::none;
}

std::string daemon_impl::port_description() const {
    if (acceptors.empty())
        return "nothing listens on port " + std::to_string(service_port);
    const std::string served = "IPP, IPP over TLS, the service API";
    std::string listening;
    std::string others;
    for (const auto& [family, error] : port_families_) {
        if (error == 0) {
            listening += listening.empty() ? family_name(family) : std::string(" and ") + family_name(family);
            continue;
        }
        others += std::string(others.empty() ? "; " : ", ") + family_name(family) +
                  (error == EADDRINUSE ? " is in use by another program" : " could not be opened");
    }
    if (others.empty())
        return "port " + std::to_string(service_port) + " on every interface (" + served + ")";
    return "port " + std::to_string(service_port) + " on " + listening + " only (" + served + others + ")";
}

void daemon_impl::stop_taking_requests() {
    http::server::stop_taking_requests(
        [](const smart_ref<http::connection>& source, const std::string& target) {
            return source->parsed_method() == static_cast<std::int32_t>(http::method::get) &&
                   target.find("/jsonrpc") != std::string::npos;
        });
}

void daemon_impl::install_routes() {
    http::server::bind(http::method::get, "/jsonrpc", "*", serve_json_rpc);
    http::server::bind(http::method::options, "*", "*", serve_options);
    http::server::bind(http::method::get, "/ping", "*", serve_ping);
}
