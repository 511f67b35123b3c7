// The Cloud Print API and its token endpoint played by the tests' own HTTPS origin on loopback: the
// library's server behind TLS, trusted through a CA file of the test's, answering "/cloudprint/..." and
// "/o/oauth2/token" from a script of routes and recording every request with its query.
#pragma once

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVTLS.h"

#include "support/http_origin.h"

#include <openssl/pem.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_test {

// The cloud's requests and routes: by path, a request without a route gets 404.
using cloud_request = seen_request;
using cloud_script = origin_state;

inline cloud_script& cloud() {
    static cloud_script script;
    return script;
}

inline void serve_cloud(const rivlet::smart_ref<rivlet::http::request>& r,
                        const rivlet::http::connection::respond_function& respond) {
    serve_from(cloud(), r, respond);
}

// The bindings, once per process.
inline void bind_cloud_routes() {
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    namespace http = rivlet::http;
    const auto message = [](const rivlet::smart_ref<http::request>& r, const auto& respond) {
        serve_cloud(r, respond);
        return 0;
    };
    const auto body = [](const rivlet::smart_ref<http::request>& r, const char* bytes, std::size_t length,
                         const auto&) {
        r->write(bytes, length);
        return 0;
    };
    for (const char* prefix : {"/cloudprint/", "/o/oauth2/token"}) {
        http::server::bind(http::method::get, prefix, "*", message);
        http::server::bind_post(prefix, "*", &http::server::binding::default_factory, body, message);
    }
}

// Answers the route's requests with a JSON text.
inline route json_route(std::uint16_t status, const std::string& text) {
    return [status, text](const auto&, const auto& respond) {
        respond(answer(status, text, {{"Content-Type", "application/json"}}), false);
    };
}

// Closes the connection without an answer.
inline route hang_up_route() {
    return [](const auto&, const auto&) {
        if (const auto current = rivlet::http::connection::current())
            current->disconnect();
    };
}

// Sends a body of size bytes in pieces from one reused buffer, each after the previous one went out,
// so that the server never holds the document.
inline route streaming_route(std::uint64_t size) {
    return [size](const auto&, const auto&) {
        const auto current = rivlet::http::connection::current();
        if (!current || !current->stream())
            return;
        struct pump {
            rivlet::smart_ref<rivlet::source> stream;
            std::uint64_t left = 0;
            std::string head;
            void next(const std::shared_ptr<pump>& self) {
                static const std::string piece(64 * 1024, 'D');
                if (left == 0 || stream->is_closed())
                    return;
                const std::size_t length =
                    left < piece.size() ? static_cast<std::size_t>(left) : piece.size();
                left -= length;
                stream->send(reinterpret_cast<const unsigned char*>(piece.data()), length,
                             [self](rivlet::status sent) {
                                 if (sent == 0)
                                     self->next(self);
                             });
            }
        };
        auto sender = std::make_shared<pump>();
        sender->stream = current->stream();
        sender->left = size;
        sender->head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " + std::to_string(size) +
            "\r\n\r\n";
        sender->stream->send(reinterpret_cast<const unsigned char*>(sender->head.data()), sender->head.size(),
                             [sender](rivlet::status sent) {
                                 if (sent == 0)
                                     sender->next(sender);
                             });
    };
}

// A TLS origin on 127.0.0.1 and a free port; the clients of this process trust it while it lives.
class cloud_origin {
public:
    explicit cloud_origin(const std::string& ca_file) : m_server("127.0.0.1", true) {
        bind_cloud_routes();
        cloud().routes.clear();
        cloud().seen.clear();
        FILE* file = std::fopen(ca_file.c_str(), "w");
        if (file != nullptr) {
            PEM_write_X509(file, rivlet::tls_adapter::certificate());
            std::fclose(file);
        }
        rivlet::tls_adapter::set_ca_file(ca_file);
    }
    cloud_origin(const cloud_origin&) = delete;
    cloud_origin& operator=(const cloud_origin&) = delete;
    ~cloud_origin() {
        rivlet::tls_adapter::set_ca_file("");
        cloud().routes.clear();
    }

    std::string base(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(m_server.port);
    }
    std::uint16_t port() const { return m_server.port; }

private:
    origin m_server;
};

} // namespace tavrel_test
