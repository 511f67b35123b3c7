// The HTTP client against origins of our own on loopback, plain and TLS: the exchange and its
// headers, the redirect rules, failures and the time limit, and tinyproxy with Basic credentials.
#include "Rivlet/RVHTTPClient.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVTLS.h"

#include "support/http_origin.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::origins;
namespace http = rivlet::http;

// Filled in by the handlers that send installs. response stays null when the client reports a
// failure, and headers_status stays 0 when the headers handler never ran or was given null. The
// two counters let a test check that each handler ran at most once.
struct outcome {
    int headers_calls = 0;
    int response_calls = 0;
    smart_ref<http::response> response;
    std::uint16_t headers_status = 0;
};

// Each test starts with no proxy, no credentials callback, no routes and no recorded requests.
// TearDown undoes the proxy, the callback, the trusted file and the time limit, so one test's
// settings never reach the next.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The proxy tests set a proxy; resetting it first keeps a plain test from going through a
        // proxy left over from before.
        rivlet::proxy::set_current(rivlet::proxy::none());
        rivlet::proxy::credentials_callback() = nullptr;
        // Routes and seen requests are reached through origins() by every origin and every test,
        // so leftovers would answer or be counted in the next test.
        origins().routes.clear();
        origins().seen.clear();
        // The client trusts the process's own server certificate.
        FILE* file = std::fopen((folder / "ours.pem").c_str(), "w");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
        // trusted certificate.
        ASSERT_NE(file, nullptr);
        // fclose runs before set_ca_file, so the written bytes are flushed before the client reads
        // the file.
        PEM_write_X509(file, rivlet::tls_adapter::certificate());
        std::fclose(file);
        rivlet::tls_adapter::set_ca_file(folder / "ours.pem");
    }
    void TearDown() override {
        rivlet::proxy::set_current(rivlet::proxy::none());
        rivlet::proxy::credentials_callback() = nullptr;
        rivlet::tls_adapter::set_ca_file("");
        // Restores the limit that FailuresGiveNoResponseOnce lowers to 300 for its silent peer.
        http::client::set_timeout(120 * 1000);
        origins().routes.clear();
        // Runs after the routes are cleared, so anything still pending in the loop meets no
        // handler from this test.
        tavrel_test::drain();
    }

    // Sends r and runs the loop until its response handler ran.
    outcome send(const smart_ref<http::request>& r) {
        // The handlers hold copies of this shared pointer, so the outcome lives as long as the
        // request keeps them, even after send has returned.
        auto result = std::make_shared<outcome>();
        // Records 0 as the status when the handler is called with null.
        r->set_headers_handler([result](const smart_ref<http::response>& answer) {
            ++result->headers_calls;
            result->headers_status = answer ? answer->status : 0;
        });
        r->set_response_handler([result](const smart_ref<http::response>& answer) {
            ++result->response_calls;
            result->response = answer;
        });
        // The call only starts the exchange. The handlers run from the loop, which run_until
        // drives until the response handler has run once.
        http::client::really_send(r);
        // EXPECT, not ASSERT: a fatal assertion only works in a function returning void. On a
        // time-out the outcome comes back with response_calls 0, and the caller's checks fail on
        // it.
        EXPECT_TRUE(tavrel_test::run_until([result] { return result->response_calls > 0; }));
        // A second call would show up here.
        tavrel_test::drain();
        // Returns a copy, so what the test checks no longer changes through the handlers.
        return *result;
    }

    // The verb is passed as a 32-bit integer and the target is parsed into a uri.
    static smart_ref<http::request> make_request(http::method verb, const std::string& target) {
        return make_ref<http::request>(static_cast<std::int32_t>(verb), 1, 1, make_ref<rivlet::uri>(target));
    }

    // The lambda outlives this call, so it captures status, body and extra by value. Routes are
    // keyed by path only, so one route answers on every origin.
    static void route_text(const std::string& path, std::uint16_t status, const std::string& body,
                           const http::header_map& extra = {}) {
        origins().routes[path] = [status, body, extra](const auto&, const auto& respond) {
            respond(tavrel_test::answer(status, body, extra), false);
        };
    }

    // Holds ours.pem, the socat answers and the tinyproxy files. As a member it lives from SetUp
    // to TearDown.
    tavrel_test::temp_folder folder;
};

TEST_F(HttpClient, PlainExchangeCarriesTheStandardHeaders) {
    // A loopback origin without TLS, listening on the port given by plain.port.
    tavrel_test::origin plain("127.0.0.1", false);
    route_text("/c-text", 200, "hello there");
    origins().routes["/c-mirror"] = [](const smart_ref<http::request>& r, const auto& respond) {
        respond(tavrel_test::answer(201, "got " + r->body), false);
    };

    auto get = make_request(http::method::get, "http://127.0.0.1:" + std::to_string(plain.port) + "/c-text");
    // The origin is expected to see the client's own User-Agent, not this one.
    get->set_header("User-Agent", "caller's own");
    outcome o = send(get);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);
    EXPECT_EQ(o.response->body, "hello there");
    EXPECT_EQ(o.headers_calls, 1);
    EXPECT_EQ(o.headers_status, 200);
    EXPECT_EQ(o.response_calls, 1);
    ASSERT_EQ(origins().seen.size(), 1u);
    const tavrel_test::seen_request& seen = origins().seen[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1") << "no port, although it is not the default";
    EXPECT_EQ(seen.header("User-Agent"), http::client::user_agent());
    // rfind starting at position 0 can match only at the start, so this checks that the agent
    // string has that prefix.
    EXPECT_EQ(http::client::user_agent().rfind("Rivlet/2 ", 0), 0u);
    EXPECT_FALSE(seen.has("Content-Length")) << "an empty body has no length";
    EXPECT_FALSE(seen.has("Proxy-Authorization"));

    // seen is not cleared between exchanges in this test, so later checks read seen.back().
    auto post =
        make_request(http::method::post, "http://127.0.0.1:" + std::to_string(plain.port) + "/c-mirror");
    post->write("a=1&b=2", 7);
    o = send(post);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 201);
    EXPECT_EQ(o.response->body, "got a=1&b=2");
    // The 7 bytes written above give a Content-Length of 7.
    EXPECT_EQ(origins().seen.back().header("Content-Length"), "7");

    // The answer to HEAD announces a length but carries no body.
    origins().routes["/c-head"] = [](const auto&, const auto& respond) {
        // The answer declares 11 bytes but sends none. The client must end the exchange without
        // waiting for a body, because the request was HEAD.
        auto head = make_ref<http::response>(1, 1, 200, false);
        head->set_header("Content-Length", 11);
        respond(head, false);
    };
    o = send(make_request(http::method::head, "http://127.0.0.1:" + std::to_string(plain.port) + "/c-head"));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);
    EXPECT_EQ(o.response->header("Content-Length"), "11");
    EXPECT_TRUE(o.response->body.empty());

    // Over TLS, trusting the test authority.
    tavrel_test::origin secure("127.0.0.1", true);
    o = send(make_request(http::method::get, "https://127.0.0.1:" + std::to_string(secure.port) + "/c-text"));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->body, "hello there");
}

// A 404 still reaches the caller as a response. Its body is handed to the body data handler and
// not kept in the response.
TEST_F(HttpClient, BodyPiecesGoToTheirHandlerAndHttpErrorsAreResponses) {
    tavrel_test::origin plain("127.0.0.1", false);
    route_text("/c-missing", 404, "not here");
    auto r = make_request(http::method::get, "http://127.0.0.1:" + std::to_string(plain.port) + "/c-missing");
    // Shared for the same reason as in send: the handler may be called after this scope has built
    // the request.
    auto pieces = std::make_shared<std::string>();
    r->set_body_data_handler([pieces](const auto&, const unsigned char* bytes, std::size_t length) {
        pieces->append(reinterpret_cast<const char*>(bytes), length);
    });
    const outcome o = send(r);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 404);
    EXPECT_EQ(*pieces, "not here");
    EXPECT_TRUE(o.response->body.empty()) << "pieces went to the handler";
}

TEST_F(HttpClient, RedirectRules) {
    tavrel_test::origin plain("127.0.0.1", false);
    tavrel_test::origin secure("127.0.0.1", true);
    const std::string here = "http://127.0.0.1:" + std::to_string(plain.port);
    // Same port and same loopback origin, but "localhost" is another host name, so the client
    // treats it as another host.
    const std::string other_host = "http://localhost:" + std::to_string(plain.port);
    const std::string secure_here = "https://127.0.0.1:" + std::to_string(secure.port);
    route_text("/c-final", 200, "final");
    // Points to itself. The client follows three redirects, and the fourth 302 comes back to the
    // caller, which makes four requests in all.
    route_text("/c-loop", 302, "moved", {{"Location", here + "/c-loop"}});
    route_text("/c-see-other", 303, "see", {{"Location", here + "/c-final"}});
    route_text("/c-temporary", 307, "temp", {{"Location", here + "/c-final"}});
    route_text("/c-to-same", 302, "", {{"Location", here + "/c-final"}});
    route_text("/c-relative", 301, "", {{"Location", "/c-final"}});
    route_text("/c-to-other", 301, "", {{"Location", other_host + "/c-final"}});
    // Same target as /c-to-same, but a case starts it on the TLS origin, so following it would go
    // from https down to http.
    route_text("/c-down-to-plain", 302, "", {{"Location", here + "/c-final"}});
    route_text("/c-up-to-tls", 302, "", {{"Location", secure_here + "/c-final"}});

    // requests counts what both origins recorded together, because seen is shared. For example, "a
    // POST answered with 302 becomes a GET" sends POST /c-to-same, then GET /c-final: 2 requests,
    // the last without a body but with Authorization.
    const struct {
        const char* name;
        http::method verb;
        std::string start;
        std::uint16_t status;
        const char* body;
        std::size_t requests; // seen by the origins
        const char* last_method;
        bool last_has_body;
        bool last_has_authorization;
    } cases[] = {
        {"a POST answered with 302 becomes a GET", http::method::post, here + "/c-to-same", 200, "final", 2,
         "GET", false, true},
        {"a relative location stays with the origin", http::method::get, here + "/c-relative", 200, "final",
         2, "GET", false, true},
        {"another host gets no credentials and no body", http::method::put, here + "/c-to-other", 200,
         "final", 2, "PUT", false, false},
        {"three redirects, the fourth reaches the caller", http::method::get, here + "/c-loop", 302, "", 4,
         "GET", false, true},
        {"303 is not followed", http::method::get, here + "/c-see-other", 303, "see", 1, "GET", false, true},
        {"307 is not followed", http::method::get, here + "/c-temporary", 307, "temp", 1, "GET", false, true},
        {"https to http is refused", http::method::get, secure_here + "/c-down-to-plain", 302, "", 1, "GET",
         false, true},
        {"http to https is followed, as to another origin", http::method::get, here + "/c-up-to-tls", 200,
         "final", 2, "GET", false, false},
    };
    for (const auto& c : cases) {
        origins().seen.clear();
        auto r = make_request(c.verb, c.start);
        r->set_header("Authorization", "Bearer secret-token");
        // Only non-GET requests carry a body, so last_has_body shows whether the body was dropped
        // on the way.
        if (c.verb != http::method::get) {
            r->set_header("Content-Type", "text/plain");
            r->write("payload", 7);
        }
        const outcome o = send(r);
        ASSERT_TRUE(o.response) << c.name;
        EXPECT_EQ(o.response->status, c.status) << c.name;
        EXPECT_EQ(o.response->body, c.body) << c.name;
        EXPECT_EQ(o.response_calls, 1) << c.name;
        // A redirect status, followed or not, is not announced to the headers handler.
        const bool redirect_status = c.status == 301 || c.status == 302;
        EXPECT_EQ(o.headers_calls, redirect_status ? 0 : 1) << c.name;
        ASSERT_EQ(origins().seen.size(), c.requests) << c.name;
        const tavrel_test::seen_request& last = origins().seen.back();
        EXPECT_EQ(last.method, c.last_method) << c.name;
        // A body counts as present if either a Content-Length header or any body bytes reached the
        // origin.
        EXPECT_EQ(last.has("Content-Length") || !last.body.empty(), c.last_has_body) << c.name;
        EXPECT_EQ(last.has("Authorization"), c.last_has_authorization) << c.name;
    }
    // The last case went to the TLS origin, and its Host again has no port.
    EXPECT_EQ(origins().seen.back().header("Host"), "127.0.0.1");
}

TEST_F(HttpClient, FailuresGiveNoResponseOnce) {
    // Nothing listens on the port.
    outcome o = send(make_request(http::method::get,
                                  "http://127.0.0.1:" + std::to_string(tavrel_test::free_port()) + "/"));
    EXPECT_FALSE(o.response);
    EXPECT_EQ(o.response_calls, 1);

    // The peer closes after the headers, before the body is complete.
    const std::uint16_t port = tavrel_test::free_port();
    // The header declares 100 bytes, but only the 9 bytes of "only part" follow. The headers
    // handler has run by then, yet the response handler gets null.
    std::ofstream(folder / "cut") << "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
    // socat forks for each connection, sends the file, waits 0.2 seconds and closes.
    tavrel_test::program cut({"socat",
                              "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                              "SYSTEM:cat " + folder / "cut" + "; sleep 0.2"});
    // Waiting for the listener keeps the send from being refused while socat is still starting.
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
    o = send(make_request(http::method::get, "http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_FALSE(o.response);
    EXPECT_EQ(o.response_calls, 1);
    EXPECT_EQ(o.headers_calls, 1);

    // A peer that answers with a request instead of a response.
    const std::uint16_t confused_port = tavrel_test::free_port();
    // A request line where a status line is expected. No response headers are parsed, so the
    // headers handler never runs.
    std::ofstream(folder / "request") << "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    tavrel_test::program confused(
        {"socat", "TCP4-LISTEN:" + std::to_string(confused_port) + ",bind=127.0.0.1,reuseaddr,fork",
         "SYSTEM:cat " + folder / "request" + "; sleep 0.2"});
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", confused_port));
    o = send(make_request(http::method::get, "http://127.0.0.1:" + std::to_string(confused_port) + "/"));
    EXPECT_FALSE(o.response);
    EXPECT_EQ(o.response_calls, 1);
    EXPECT_EQ(o.headers_calls, 0);

    // A TLS origin whose certificate the client does not trust.
    rivlet::tls_adapter::set_ca_file("");
    tavrel_test::origin secure("127.0.0.1", true);
    o = send(make_request(http::method::get, "https://127.0.0.1:" + std::to_string(secure.port) + "/c-x"));
    EXPECT_FALSE(o.response);
    // The handshake fails before any request is sent, so the origin records nothing.
    EXPECT_TRUE(origins().seen.empty());

    // A peer that accepts and says nothing is given up after the time limit.
    auto silent = make_ref<rivlet::ip::tcp::acceptor>(
        make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
    ASSERT_TRUE(silent->is_open());
    smart_ref<rivlet::socket> held;
    // Keeping a reference to the accepted socket keeps the connection held while the peer sends
    // nothing.
    silent->accept(0, [&held](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                              unsigned long long) {
        if (status == 0)
            held = socket;
    });
    http::client::set_timeout(300);
    // bound_endpoint is cast to the ip endpoint type to read its port.
    const auto silent_port = static_cast<rivlet::ip::endpoint*>(silent->bound_endpoint().get())->port;
    o = send(make_request(http::method::get, "http://127.0.0.1:" + std::to_string(silent_port) + "/"));
    EXPECT_FALSE(o.response);
    EXPECT_EQ(o.response_calls, 1);
    EXPECT_TRUE(held) << "the peer was reached and said nothing";
    // Both the accepted socket and the acceptor are closed, so the port is freed before the next
    // test.
    if (held)
        held->close(false);
    silent->close();
}

// tinyproxy on loopback with Basic credentials. The origins are reached as "LOCALHOST", which the
// proxy setting does not take for the local host, so the requests go through the proxy.
class HttpClientThroughProxy : public HttpClient {
protected:
    std::uint16_t start_tinyproxy(const std::string& basic_auth) {
        const std::uint16_t port = tavrel_test::free_port();
        std::ofstream(folder / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                                                 << "MaxClients 20\nAllow 127.0.0.1\n"
                                                 << "BasicAuth " << basic_auth << "\n";
        proxy = std::make_unique<tavrel_test::program>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", folder / "tinyproxy.conf"},
            folder / "tinyproxy.log");
        // EXPECT, because a function returning a value cannot use a fatal assertion.
        EXPECT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
        return port;
    }
    // Sets the current proxy to the loopback port. A non-empty "user:password", such as
    // "alice:s3cret", is stored base64-encoded as the authorization. An empty one leaves the
    // authorization unset.
    void use(std::uint16_t port, const std::string& user_and_password) {
        auto setting =
            make_ref<rivlet::proxy>(make_ref<rivlet::uri>("http://127.0.0.1:" + std::to_string(port)));
        if (!user_and_password.empty())
            setting->authorization = rivlet::base64::encode(user_and_password);
        rivlet::proxy::set_current(setting);
    }
    std::unique_ptr<tavrel_test::program> proxy;
};

// Tried once through a plain request and once through a TLS target, with the same origin route
// behind both.
TEST_F(HttpClientThroughProxy, CredentialsGoOnlyToTheProxy) {
    tavrel_test::origin plain("127.0.0.1", false);
    tavrel_test::origin secure("127.0.0.1", true);
    route_text("/c-text", 200, "via proxy");
    const std::uint16_t port = start_tinyproxy("alice s3cret");
    use(port, "alice:s3cret");

    for (const std::string& target : {"http://LOCALHOST:" + std::to_string(plain.port) + "/c-text",
                                      "https://LOCALHOST:" + std::to_string(secure.port) + "/c-text"}) {
        origins().seen.clear();
        // The level is saved and restored before the ASSERTs below, so a failing check cannot
        // leave logging at the raised level.
        const int level = rivlet::get_log_level();
        rivlet::log::set_level(rivlet::log::sql);
        ::testing::internal::CaptureStderr();
        const outcome o = send(make_request(http::method::get, target));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        rivlet::log::set_level(level);
        ASSERT_TRUE(o.response) << target;
        EXPECT_EQ(o.response->status, 200) << target;
        EXPECT_EQ(o.response->body, "via proxy") << target;
        ASSERT_EQ(origins().seen.size(), 1u) << target;
        EXPECT_FALSE(origins().seen[0].has("Proxy-Authorization")) << target;
        EXPECT_EQ(logged.find(rivlet::base64::encode("alice:s3cret")), std::string::npos) << target;
    }
}

TEST_F(HttpClientThroughProxy, A407AsksForCredentialsAtMostThreeTimes) {
    tavrel_test::origin plain("127.0.0.1", false);
    route_text("/c-text", 200, "granted");
    const std::uint16_t port = start_tinyproxy("alice s3cret");
    const std::string target = "http://LOCALHOST:" + std::to_string(plain.port) + "/c-text";

    // Without a callback (the service) the 407 reaches the caller, without the headers handler.
    use(port, "");
    outcome o = send(make_request(http::method::get, target));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 407);
    EXPECT_EQ(o.headers_calls, 0);

    // The user supplies the credentials: one more try succeeds.
    int asked = 0;
    // The callback installs the credentials and answers yes, so exactly one retry is made and it
    // succeeds.
    rivlet::proxy::credentials_callback() = [&asked, port, this] {
        ++asked;
        use(port, "alice:s3cret");
        return true;
    };
    o = send(make_request(http::method::get, target));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);
    EXPECT_EQ(o.response->body, "granted");
    EXPECT_EQ(asked, 1);

    // A callback that always says yes without credentials is asked three times, then the 407 stands.
    use(port, "");
    asked = 0;
    origins().seen.clear();
    // The callback answers yes but changes nothing. Each retry gets another 407 until the retries
    // reach max_proxy_retries, and the origin is never reached.
    rivlet::proxy::credentials_callback() = [&asked] {
        ++asked;
        return true;
    };
    o = send(make_request(http::method::get, target));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 407);
    EXPECT_EQ(asked, http::client::max_proxy_retries);
    EXPECT_TRUE(origins().seen.empty());
}

// tinyproxy answers a CONNECT without credentials with a 407 and ends the connection: the credentials
// the user gives go on a new one. Each new try follows a new answer of the user, at most three more.
TEST_F(HttpClientThroughProxy, ATunnelsProxyThatClosesAfterA407IsTriedAgainOnANewConnection) {
    tavrel_test::origin secure("127.0.0.1", true);
    route_text("/c-text", 200, "tunnelled");
    const std::uint16_t port = start_tinyproxy("alice s3cret");
    const std::string target = "https://LOCALHOST:" + std::to_string(secure.port) + "/c-text";

    use(port, "");
    int asked = 0;
    rivlet::proxy::credentials_callback() = [&asked, port, this] {
        ++asked;
        use(port, "alice:s3cret");
        return true;
    };
    outcome o = send(make_request(http::method::get, target));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);
    EXPECT_EQ(o.response->body, "tunnelled");
    EXPECT_EQ(asked, 1);

    // Without an answer the refusal stands: no new connection.
    use(port, "");
    asked = 0;
    // Answering no ends the exchange after the first refusal, and the caller gets no response at
    // all rather than the 407.
    rivlet::proxy::credentials_callback() = [&asked] {
        ++asked;
        return false;
    };
    o = send(make_request(http::method::get, target));
    EXPECT_FALSE(o.response);
    EXPECT_EQ(asked, 1);

    // A user who keeps answering without credentials: the first connection and three more.
    asked = 0;
    origins().seen.clear();
    // Compared with the plain proxy case, the first connection asks too, so the count is
    // max_proxy_retries plus one, and the result is a failure, not a 407.
    rivlet::proxy::credentials_callback() = [&asked] {
        ++asked;
        return true;
    };
    o = send(make_request(http::method::get, target));
    // Cleared before the checks, so the callback that holds a reference to asked is removed before
    // the test ends.
    rivlet::proxy::credentials_callback() = nullptr;
    EXPECT_FALSE(o.response);
    EXPECT_EQ(asked, http::client::max_proxy_retries + 1);
    EXPECT_TRUE(origins().seen.empty());
}

} // namespace
