// An HTTP origin of the tests' own on loopback: the library's server behind a listener on a free port,
// plain or TLS, answering paths under "/c-" from a table of routes and recording every request.
#pragma once

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrel_test {

struct seen_request {
    std::string method;
    std::string path;
    std::string query;
    rivlet::http::header_map headers;
    std::string body;

    bool has(const std::string& name) const {
        return rivlet::http::find_header(headers, name) != headers.end();
    }
    std::string header(const std::string& name) const {
        const auto found = rivlet::http::find_header(headers, name);
        return found == headers.end() ? std::string() : found->second;
    }
    // The header names as they arrived, in order.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& field : headers)
            names.push_back(field.first);
        return names;
    }
};

// A route answers a request; it may keep respond and answer later.
using route = std::function<void(const rivlet::smart_ref<rivlet::http::request>&,
                                 const rivlet::http::connection::respond_function&)>;

struct origin_state {
    std::map<std::string, route> routes;
    std::vector<seen_request> seen;
};

inline origin_state& origins() {
    static origin_state state;
    return state;
}

inline rivlet::smart_ref<rivlet::http::response> answer(std::uint16_t status, const std::string& body,
                                                        const rivlet::http::header_map& extra = {}) {
    auto made = rivlet::make_ref<rivlet::http::response>(1, 1, status, false);
    made->set_headers(extra);
    made->set_header("Content-Length", static_cast<std::int64_t>(body.size()));
    made->write(body.data(), body.size());
    return made;
}

// Records the request in state and answers it by its path's route; 404 without one.
inline void serve_from(origin_state& state, const rivlet::smart_ref<rivlet::http::request>& r,
                       const rivlet::http::connection::respond_function& respond) {
    seen_request record;
    record.method = rivlet::http::method_name(r->method_number);
    record.path = r->uri ? r->uri->path : std::string();
    record.query = r->uri ? r->uri->query : std::string();
    record.headers = r->headers;
    record.body = r->body;
    state.seen.push_back(record);
    const auto found = state.routes.find(record.path);
    if (found == state.routes.end()) {
        respond(answer(404, "no route"), false);
        return;
    }
    found->second(r, respond);
}

inline void serve_route(const rivlet::smart_ref<rivlet::http::request>& r,
                        const rivlet::http::connection::respond_function& respond) {
    serve_from(origins(), r, respond);
}

// The "/c-" bindings, once per process.
inline void bind_origin_routes() {
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    namespace http = rivlet::http;
    const auto message = [](const rivlet::smart_ref<http::request>& r, const auto& respond) {
        serve_route(r, respond);
        return 0;
    };
    for (auto verb : {http::method::get, http::method::put, http::method::head})
        http::server::bind(verb, "/c-", "*", message);
    http::server::bind_post(
        "/c-", "*", &http::server::binding::default_factory,
        [](const rivlet::smart_ref<http::request>& r, const char* bytes, std::size_t length, const auto&) {
            r->write(bytes, length);
            return 0;
        },
        message);
}

// A listener on address and a free port; with tls, every accepted connection speaks TLS first.
class origin {
public:
    origin(const std::string& address, bool tls) : m_tls(tls) {
        bind_origin_routes();
        m_acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
            rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>(address), 0),
            AF_INET);
        if (m_acceptor->is_open())
            port = static_cast<rivlet::ip::endpoint*>(m_acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    origin(const origin&) = delete;
    origin& operator=(const origin&) = delete;
    ~origin() { m_acceptor->close(); }

    std::uint16_t port = 0;

private:
    void accept_next() {
        m_acceptor->accept(0, [this](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                     const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            if (m_tls)
                socket->add(rivlet::tls_adapter::make_server());
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    bool m_tls;
    rivlet::smart_ref<rivlet::ip::tcp::acceptor> m_acceptor;
};

} // namespace tavrel_test
