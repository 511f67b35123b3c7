// Tests of the proxy setting (its JSON form, comparison, credentials, which targets go direct, the
// current proxy with its observers) and of the proxy adapters, against tinyproxy, dante and
// microsocks on loopback and against scripted replies for what real proxies do not send.
#include "Rivlet/RVProxy.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::proxy;
using rivlet::smart_ref;
using rivlet::json::value;

// The text must be valid JSON: the result of parse is dereferenced twice with no check.
smart_ref<proxy> proxy_from(const std::string& text) {
    return make_ref<proxy>(**value::parse(text));
}

// The written form lists keys in alphabetical order and escapes slashes, as the expected texts
// show.
std::string json_of(const proxy& setting) {
    return setting.as_json()->to_string();
}

// Each test starts and ends with no proxy, whatever ran before in the same process.
class CurrentProxy : public ::testing::Test {
protected:
    // The current proxy is process-wide state, so resetting it before and after makes each test
    // independent of the order the tests run in.
    void SetUp() override { proxy::set_current(proxy::none()); }
    void TearDown() override { proxy::set_current(proxy::none()); }
};

TEST(Proxy, JsonForm) {
    const struct {
        const char* read;
        const char* written;
    } cases[] = {
        // No URI: only the authorization, and nothing of attributes.
        {R"({})", R"({"authorization":""})"},
        {R"({"___attrs":{"a":"b"},"uri":5,"authorization":7,"bypass":"x"})", R"({"authorization":""})"},
        {R"({"uri":"http://proxy:3128","authorization":"dTpw"})",
         R"({"authorization":"dTpw","uri":"http:\/\/proxy:3128"})"},
        {R"({"uri":"socks5://10.0.0.1:1080","bypass":["a.example",3,"b"]})",
         R"({"authorization":"","bypass":["a.example","","b"],"uri":"socks5:\/\/10.0.0.1:1080"})"},
        // An empty URI text still gives a URI, which prints its separators as every URI does.
        {R"({"uri":""})", R"({"authorization":"","uri":":\/\/"})"},
    };
    // Fields of the wrong type are dropped, a non-text bypass entry becomes empty text,
    // authorization is always written even without a URI, and ___attrs never lands in attributes.
    for (const auto& c : cases) {
        const smart_ref<proxy> setting = proxy_from(c.read);
        EXPECT_EQ(json_of(*setting), c.written) << c.read;
        EXPECT_TRUE(setting->attributes.empty()) << c.read;
        // What is written reads back the same.
        EXPECT_EQ(json_of(*proxy_from(c.written)), c.written) << c.read;
    }
    // A missing uri key leaves the URI null, while an empty uri text still makes one.
    EXPECT_FALSE(proxy_from("{}")->uri);
    EXPECT_TRUE(proxy_from(R"({"uri":""})")->uri);
}

TEST(Proxy, Equality) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({})", R"({})", true},
        // Without URIs the authorizations do not matter.
        {R"({"authorization":"x"})", R"({"authorization":"y"})", true},
        {R"({})", R"({"uri":""})", false},
        {R"({"uri":"http://p:1"})", R"({"uri":"http://p:1","bypass":["other"]})", true},
        {R"({"uri":"http://p:1","authorization":"a"})", R"({"uri":"http://p:1","authorization":"b"})", false},
        {R"({"uri":"http://p:1"})", R"({"uri":"http://p:2"})", false},
        // The URI texts are compared as printed: the default port is written either way.
        {R"({"uri":"http://p"})", R"({"uri":"http://p:80"})", true},
    };
    // Each pair is compared both ways, so equals must be symmetric; the bypass lists never count.
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_from(c.a)->equals(proxy_from(c.b)), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(proxy_from(c.b)->equals(proxy_from(c.a)), c.equal) << c.a << " " << c.b;
    }
    // A null reference and a JSON object that is not a proxy both compare unequal.
    EXPECT_FALSE(proxy_from("{}")->equals(smart_ref<proxy>()));
    EXPECT_FALSE(proxy_from("{}")->equals(*rivlet::json::make_object()));
}

TEST(Proxy, KindAndCredentials) {
    // is_http holds only for the http scheme, and is false without a URI.
    EXPECT_TRUE(proxy_from(R"({"uri":"http://p:3128"})")->is_http());
    EXPECT_FALSE(proxy_from(R"({"uri":"socks4://p:1080"})")->is_http());
    EXPECT_FALSE(proxy_from("{}")->is_http());

    const struct {
        std::string authorization;
        const char* user;
        const char* password;
    } cases[] = {
        {rivlet::base64::encode("alice:s3cr:et"), "alice", "s3cr:et"},
        {rivlet::base64::encode(":only-password"), "", "only-password"},
        {rivlet::base64::encode("no-colon"), "", ""},
        {"", "", ""},
    };
    // The authorization is Base64 of user and password split at the first colon, so later colons
    // stay in the password; text with no colon, or empty authorization, leaves both empty.
    for (const auto& c : cases) {
        proxy setting;
        setting.authorization = c.authorization;
        std::string user;
        std::string password;
        setting.credentials(user, password);
        EXPECT_EQ(user, c.user) << c.authorization;
        EXPECT_EQ(password, c.password) << c.authorization;
    }
}

TEST(Proxy, OnlyLocalhostWrittenExactlyGoesDirect) {
    const smart_ref<proxy> setting = proxy_from(R"({"uri":"http://p:3128","bypass":["example.org"]})");
    const struct {
        const char* target;
        bool direct;
    } cases[] = {
        {"http://localhost:9631/", true}, {"https://127.0.0.1/", true},
        {"http://LOCALHOST/", false},     {"http://[::1]/", false},
        {"http://127.0.0.2/", false},     {"http://example.org/", false}, // the bypass list changes nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setting->bypass(rivlet::uri(c.target)), c.direct) << c.target;
        // Without a proxy URI everything goes direct.
        EXPECT_TRUE(proxy_from("{}")->bypass(rivlet::uri(c.target))) << c.target;
    }
}

// Observers are called only when set_current gets a setting that is not equal to the current one,
// and an equal setting leaves the current object itself in place.
TEST_F(CurrentProxy, ObserversHearEachChangeOnce) {
    EXPECT_EQ(proxy::current(), proxy::none());
    std::vector<std::string> heard;
    std::vector<std::string> heard_for_life;
    std::shared_ptr<rivlet::cookie> registration;
    proxy::add_observer(&registration,
                        [&heard](const smart_ref<proxy>& next) { heard.push_back(json_of(*next)); });
    EXPECT_TRUE(heard.empty()); // not called at registration

    const smart_ref<proxy> first = proxy_from(R"({"uri":"http://p:1","authorization":"a","bypass":["x"]})");
    proxy::set_current(first);
    EXPECT_EQ(proxy::current(), first);
    // Equal, although the bypass list differs: nothing happens.
    proxy::set_current(proxy_from(R"({"uri":"http://p:1","authorization":"a"})"));
    EXPECT_EQ(proxy::current(), first);
    // Another authorization is a change.
    proxy::set_current(proxy_from(R"({"uri":"http://p:1","authorization":"b"})"));
    // Two calls, not three, since the middle setting equalled the first. The first entry still
    // shows the bypass list because observers receive the new setting as it was given.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], R"({"authorization":"a","bypass":["x"],"uri":"http:\/\/p:1"})");
    EXPECT_EQ(heard[1], R"({"authorization":"b","uri":"http:\/\/p:1"})");

    // Null stands for none.
    proxy::set_current(nullptr);
    EXPECT_EQ(proxy::current(), proxy::none());
    // Going from a proxy to none is a change, so a third call follows.
    EXPECT_EQ(heard.size(), 3u);

    // Releasing the cookie ends exactly that observer.
    std::shared_ptr<rivlet::cookie> other;
    proxy::add_observer(&other, [&heard_for_life](const smart_ref<proxy>& next) {
        heard_for_life.push_back(json_of(*next));
    });
    // registration is dropped only after other is registered, so the next change reaches exactly
    // one observer, once.
    registration.reset();
    proxy::set_current(first);
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard_for_life.size(), 1u);
    other.reset();
}

// The first observer registers a third one while a change is being delivered. The new one still
// hears that same change, after the second, and the check on late keeps it to one registration.
TEST_F(CurrentProxy, ObserversRunInRegistrationOrderAndMayRegisterMore) {
    std::vector<int> order;
    std::shared_ptr<rivlet::cookie> first;
    std::shared_ptr<rivlet::cookie> second;
    std::shared_ptr<rivlet::cookie> late;
    proxy::add_observer(&first, [&](const smart_ref<proxy>&) {
        order.push_back(1);
        if (!late)
            proxy::add_observer(&late, [&order](const smart_ref<proxy>&) { order.push_back(3); });
    });
    proxy::add_observer(&second, [&order](const smart_ref<proxy>&) { order.push_back(2); });
    proxy::set_current(proxy_from(R"({"uri":"socks5://p:1080"})"));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The adapters' messages and reply parsing.

TEST(ProxyAdapters, StatusCodesAreDecimalAndBounded) {
    // The code is read as decimal up to the next space. 65535 is the result for every reply
    // without a readable HTTP/1.0 or 1.1 status line: a hex number, zero, too large a number, a
    // missing space, another protocol or empty text.
    const struct {
        const char* reply;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 407},
        {"HTTP/1.1 0200 OK\r\n\r\n", 200}, // a leading zero does not make it octal
        {"HTTP/1.1 010 x\r\n\r\n", 10},
        {"HTTP/1.1 0x1F4 x\r\n\r\n", 65535},
        {"HTTP/1.1 70000 x\r\n\r\n", 70000 & 0xFFFF},
        {"HTTP/1.1 65536 x\r\n\r\n", 65535},
        {"HTTP/1.1 99999999999999999999999 x\r\n\r\n", 65535},
        {"HTTP/1.1 0 x\r\n\r\n", 65535},
        {"HTTP/2 200\r\n\r\n", 65535},
        {"HTTP/1.2 200 OK\r\n\r\n", 65535},
        {"HTTP/1.1200 OK\r\n\r\n", 65535},
        {"SSH-2.0-OpenSSH\r\n\r\n", 65535},
        {"", 65535},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rivlet::http_adapter::status_code(c.reply), c.code) << c.reply;
}

// The request names host and port, filling in 443 for https and keeping the IPv6 brackets.
// Proxy-Authorization appears only when the setting passed in has an authorization, and carries
// that stored text unchanged after "basic".
TEST(ProxyAdapters, ConnectRequestCarriesTheAdaptersOwnCredentials) {
    proxy with_credentials(make_ref<rivlet::uri>("http://proxy:3128"));
    with_credentials.authorization = rivlet::base64::encode("alice:s3cret");
    proxy without(make_ref<rivlet::uri>("http://proxy:3128"));
    const rivlet::uri target("xmpp://talk.example:5222");
    EXPECT_EQ(
        rivlet::http_adapter::connect_request(target, without),
        "CONNECT talk.example:5222 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
        "Host: talk.example:5222\r\n\r\n");
    EXPECT_EQ(rivlet::http_adapter::connect_request(rivlet::uri("https://[::1]/"), with_credentials),
              "CONNECT [::1]:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
              "Host: [::1]:443\r\nProxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n");
}

TEST(ProxyAdapters, Socks5Messages) {
    proxy open_proxy(make_ref<rivlet::uri>("socks5://proxy:1080"));
    // With no authorization the greeting offers the single method 0; with one it offers method 2
    // instead.
    EXPECT_EQ(rivlet::socks5_adapter::greeting(open_proxy), (std::vector<unsigned char>{5, 1, 0}));
    proxy guarded(make_ref<rivlet::uri>("socks5://proxy:1080"));
    guarded.authorization = rivlet::base64::encode("al:pw:x");
    EXPECT_EQ(rivlet::socks5_adapter::greeting(guarded), (std::vector<unsigned char>{5, 1, 2}));
    // The message is a 1, then the user and then the password, each after its own length byte;
    // only the first colon splits, so the password keeps "pw:x".
    EXPECT_EQ(rivlet::socks5_adapter::credentials_message(guarded),
              (std::vector<unsigned char>{1, 2, 'a', 'l', 4, 'p', 'w', ':', 'x'}));
    // A user and a password longer than one length byte can count are cut to 255 each: 513 bytes,
    // with the user length at index 1 and the password length at 1+1+255 = 257.
    guarded.authorization = rivlet::base64::encode(std::string(300, 'u') + ":" + std::string(256, 'p'));
    const std::vector<unsigned char> cut = rivlet::socks5_adapter::credentials_message(guarded);
    ASSERT_EQ(cut.size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_EQ(cut[1], 255);
    EXPECT_EQ(cut[257], 255);

    // The lengths fit four fixed bytes, the address and a two-byte port: 10 = 4+4+2 for kind 1 and
    // 22 = 4+16+2 for kind 4. For kind 3 the second argument adds itself and one length byte, 16 =
    // 4+1+9+2; kind 2 gives 0.
    EXPECT_EQ(rivlet::socks5_adapter::reply_length(1, 0), 10u);
    EXPECT_EQ(rivlet::socks5_adapter::reply_length(4, 0), 22u);
    EXPECT_EQ(rivlet::socks5_adapter::reply_length(3, 9), 16u);
    EXPECT_EQ(rivlet::socks5_adapter::reply_length(2, 0), 0u);
}

TEST_F(CurrentProxy, MakeAdapterFollowsTheScheme) {
    const struct {
        const char* uri;
        bool tunnel;
        const char* kind;
    } cases[] = {
        {"http://p:3128", false, "http"},
        {"http://p:3128", true, "http tunnel"},
        {"socks4://p:1080", false, "socks4"},
        {"socks5://p:1080", false, "socks5"},
        {"HTTP://p:3128", true, "none"},
        {"ftp://p:21", true, "none"},
        {"", true, "none"},
    };
    // With the current proxy at none, make_adapter gives no adapter at all.
    EXPECT_EQ(proxy::make_adapter(true), nullptr) << "no proxy set";
    // The scheme is matched case-sensitively, so HTTP, ftp and an empty URI give no adapter; the
    // tunnel flag only chooses between the two http forms.
    for (const auto& c : cases) {
        proxy::set_current(make_ref<proxy>(make_ref<rivlet::uri>(c.uri)));
        std::unique_ptr<rivlet::source::adapter> made(proxy::make_adapter(c.tunnel));
        std::string kind = "none";
        if (auto* http = dynamic_cast<rivlet::http_adapter*>(made.get()))
            kind = http->tunnel() ? "http tunnel" : "http";
        else if (dynamic_cast<rivlet::socks4_adapter*>(made.get()))
            kind = "socks4";
        else if (dynamic_cast<rivlet::socks5_adapter*>(made.get()))
            kind = "socks5";
        EXPECT_EQ(kind, c.kind) << c.uri;
    }
}

// Connections through proxies.

struct exchange {
    // Starts at 99 so that a field whose callback never ran stands apart from the 0 and negative
    // codes the tests expect.
    rivlet::status connected = 99;
    rivlet::status read = 99;
    std::string received;
    std::string endpoint;
};

// Connects to target through the current proxy, sends message at once (before the proxy has
// answered) and reads what comes back until expected_length bytes or an error.
exchange round_trip(const std::string& target, const std::string& message, std::size_t expected_length) {
    exchange result;
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    // The shared copy is captured by the send callback, so its bytes stay alive until the send
    // completes, whatever happens to message meanwhile.
    auto kept = std::make_shared<std::string>(message);
    bool reading_done = false;
    // Each completed read appends its bytes and asks again, through the captured reference to
    // read_more, until a non-zero status or expected_length bytes ends it.
    std::function<void()> read_more = [&] {
        socket->recv([&](rivlet::status status, const unsigned char* data, unsigned long long length) {
            result.read = status;
            result.received.append(reinterpret_cast<const char*>(data), length);
            if (status == 0 && result.received.size() < expected_length)
                read_more();
            else
                reading_done = true;
        });
    };
    socket->connect(make_ref<rivlet::uri>(target),
                    [&](rivlet::status status, const smart_ref<rivlet::endpoint>& endpoint) {
                        result.connected = status;
                        // With a proxy set, this is the proxy's own address, not the target's.
                        result.endpoint = endpoint ? endpoint->to_string() : "";
                        if (status != 0) {
                            reading_done = true;
                            return;
                        }
                        // The message goes out right after connect reports success, without
                        // waiting for anything from the far side.
                        socket->send(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(),
                                     [kept](rivlet::status) {});
                        read_more();
                    });
    // run_until drives the event loop until reading_done is set; the socket is then closed whether
    // or not that happened.
    EXPECT_TRUE(tavrel_test::run_until([&] { return reading_done; })) << target;
    socket->close(true);
    return result;
}

// Real proxies and echo servers on loopback. Targets use 127.0.0.2 and ::1, which go through the
// proxy; 127.0.0.1 and localhost never do.
class ThroughProxies : public CurrentProxy {
protected:
    void SetUp() override {
        CurrentProxy::SetUp();
        echo_port = tavrel_test::free_port("127.0.0.2");
        echo = std::make_unique<tavrel_test::program>(
            tavrel_test::echo_server_arguments("127.0.0.2", echo_port));
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.2", echo_port));
    }

    // An empty user_and_password leaves the authorization empty, so the proxy is sent no
    // credentials at all.
    void use(const std::string& uri, const std::string& user_and_password = "") {
        auto setting = make_ref<proxy>(make_ref<rivlet::uri>(uri));
        if (!user_and_password.empty())
            setting->authorization = rivlet::base64::encode(user_and_password);
        proxy::set_current(setting);
    }
    std::string echo_target(const std::string& scheme) const {
        return scheme + "://127.0.0.2:" + std::to_string(echo_port) + "/";
    }

    // tinyproxy on a free port, with Basic credentials when given.
    std::uint16_t start_tinyproxy(const std::string& basic_auth = "") {
        const std::uint16_t port = tavrel_test::free_port();
        std::ofstream(folder / "tinyproxy.conf")
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
            << "MaxClients 20\nAllow 127.0.0.1\n"
            << (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n");
        // Assigning peer replaces the object of any proxy started earlier in the same test.
        peer = std::make_unique<tavrel_test::program>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", folder / "tinyproxy.conf"},
            folder / "tinyproxy.log");
        EXPECT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
        return port;
    }
    std::uint16_t start_dante() {
        const std::uint16_t port = tavrel_test::free_port();
        std::ofstream(folder / "danted.conf")
            << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
            << "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
        peer = std::make_unique<tavrel_test::program>(
            std::vector<std::string>{"danted", "-f", folder / "danted.conf", "-N", "1", "-p",
                                     folder / "danted.pid"},
            folder / "danted.log");
        EXPECT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
        return port;
    }
    std::uint16_t start_microsocks(const std::string& user = "", const std::string& password = "") {
        const std::uint16_t port = tavrel_test::free_port();
        std::vector<std::string> arguments = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        // microsocks is given a user and password only when a user is passed.
        if (!user.empty())
            arguments.insert(arguments.end(), {"-u", user, "-P", password});
        peer = std::make_unique<tavrel_test::program>(arguments, folder / "microsocks.log");
        EXPECT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
        return port;
    }

    tavrel_test::temp_folder folder;
    std::uint16_t echo_port = 0;
    std::unique_ptr<tavrel_test::program> echo;
    std::unique_ptr<tavrel_test::program> peer;
};

TEST_F(ThroughProxies, HttpConnectTunnelsOtherStreamsWithAndWithoutCredentials) {
    // The open proxy tunnels an xmpp stream, which is not HTTP, through CONNECT, and the echo
    // comes back unchanged.
    const std::uint16_t open_port = start_tinyproxy();
    use("http://127.0.0.1:" + std::to_string(open_port));
    exchange e = round_trip(echo_target("xmpp"), "<stream>", 8);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(e.endpoint, "127.0.0.1:" + std::to_string(open_port)) << "connected to the proxy";
    EXPECT_EQ(e.received, "<stream>");

    const std::uint16_t guarded_port = start_tinyproxy("alice s3cret");
    const struct {
        const char* credentials;
        rivlet::status read;
        const char* received;
    } cases[] = {
        {"alice:s3cret", 0, "<stream>"},
        {"", 407, ""},
        {"alice:wrong", 401, ""}, // what tinyproxy answers to wrong credentials
    };
    for (const auto& c : cases) {
        use("http://127.0.0.1:" + std::to_string(guarded_port), c.credentials);
        const int level = rivlet::get_log_level();
        // Logging is raised to sql for this round trip and stderr is captured, so the checks below
        // would find any trace of the password or of the encoded pair in the log.
        rivlet::log::set_level(rivlet::log::sql);
        ::testing::internal::CaptureStderr();
        e = round_trip(echo_target("xmpp"), "<stream>", 8);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        rivlet::log::set_level(level);
        // Connecting succeeds even when the proxy refuses. The refusal arrives as the read status:
        // 407 without credentials, 401 for wrong ones.
        EXPECT_EQ(e.connected, 0) << c.credentials;
        EXPECT_EQ(e.read, c.read) << c.credentials;
        EXPECT_EQ(e.received, c.received) << c.credentials;
        EXPECT_EQ(logged.find("s3cret"), std::string::npos);
        EXPECT_EQ(logged.find(rivlet::base64::encode("alice:s3cret")), std::string::npos);
    }
}

TEST_F(ThroughProxies, PlainHttpIsForwardedWithoutATunnel) {
    const std::uint16_t web_port = tavrel_test::free_port("127.0.0.2");
    std::ofstream(folder / "answer") << "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    tavrel_test::program web({"socat",
                              "TCP4-LISTEN:" + std::to_string(web_port) + ",bind=127.0.0.2,reuseaddr,fork",
                              // Reads the request head before answering: closing with unread
                              // bytes would reset the connection before the proxy read the answer.
                              "SYSTEM:sed -n '/^\r$/q'; cat " + folder / "answer"});
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.2", web_port));
    use("http://127.0.0.1:" + std::to_string(start_tinyproxy()));
    const std::string target = "http://127.0.0.2:" + std::to_string(web_port) + "/";
    // The request names the target; the proxy forwards it and relays the answer.
    const exchange e = round_trip(target, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.2\r\n\r\n", 1 << 20);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(e.read, -2) << "the answer ends with the connection";
    EXPECT_EQ(e.received.rfind("HTTP/1.0 200 OK", 0), 0u) << e.received;
    ASSERT_GE(e.received.size(), 2u);
    EXPECT_EQ(e.received.substr(e.received.size() - 2), "ok");
}

TEST_F(ThroughProxies, Socks4ReachesIPv4TargetsAndRefusesOthersAtOnce) {
    use("socks4://127.0.0.1:" + std::to_string(start_dante()));
    // An http target needs no tunnel over SOCKS4, and the echo still comes back.
    exchange e = round_trip(echo_target("http"), "ping", 4);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(e.received, "ping");

    // SOCKS4 carries only IPv4 addresses: the handshake fails instead of waiting forever.
    e = round_trip("http://[::1]:" + std::to_string(echo_port) + "/", "ping", 4);
    // Here connecting itself fails with -1, unlike refused credentials elsewhere, which connect
    // first and fail on read.
    EXPECT_EQ(e.connected, -1);
}

TEST_F(ThroughProxies, Socks5WithAndWithoutAUser) {
    use("socks5://127.0.0.1:" + std::to_string(start_microsocks()));
    exchange e = round_trip(echo_target("http"), "ping", 4);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(e.received, "ping");

    const std::string guarded = "socks5://127.0.0.1:" + std::to_string(start_microsocks("alice", "s3cret"));
    const struct {
        const char* credentials;
        rivlet::status read;
        const char* received;
    } cases[] = {
        {"alice:s3cret", 0, "ping"},
        {"alice:wrong", -1, ""},
        {"", -1, ""}, // no method offered that the proxy accepts
    };
    for (const auto& c : cases) {
        use(guarded, c.credentials);
        e = round_trip(echo_target("http"), "ping", 4);
        // With wrong or no credentials, connect still reports 0, and the failure shows as read
        // status -1 with nothing received.
        EXPECT_EQ(e.connected, 0) << c.credentials;
        EXPECT_EQ(e.read, c.read) << c.credentials;
        EXPECT_EQ(e.received, c.received) << c.credentials;
    }
}

TEST_F(ThroughProxies, Socks5ReachesATargetWithOnlyAnIPv6Address) {
    const std::uint16_t port = tavrel_test::free_port("::1");
    tavrel_test::program echo6(tavrel_test::echo_server_arguments("::1", port));
    // Without an IPv6 loopback the echo server never opens its port, so the test is skipped rather
    // than failed.
    if (!tavrel_test::wait_for_port("::1", port, 3000))
        GTEST_SKIP() << "no IPv6 loopback";
    use("socks5://127.0.0.1:" + std::to_string(start_microsocks()));
    // The target has only an IPv6 address, which the SOCKS5 adapter carries where SOCKS4 above
    // could not.
    const exchange e = round_trip("http://[::1]:" + std::to_string(port) + "/", "ping6", 5);
    EXPECT_EQ(e.connected, 0);
    EXPECT_EQ(e.received, "ping6");
}

// A proxy of the test's own that answers each message it receives with the next scripted reply, for
// replies real proxies do not give.
class scripted_proxy {
public:
    // Binding port 0 lets the system pick a free port, which port() reads back from the bound
    // endpoint.
    explicit scripted_proxy(std::vector<std::string> replies) : script(std::move(replies)) {
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        // The accepted socket becomes the single connection, and reading starts on it at once.
        acceptor->accept(0, [this](rivlet::status, smart_ref<rivlet::socket> socket, const unsigned char*,
                                   unsigned long long) {
            connection = socket;
            read();
        });
    }
    // Closes the connection first, then the acceptor.
    ~scripted_proxy() {
        if (connection)
            connection->close(false);
        acceptor->close();
    }
    std::uint16_t port() const {
        return static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
    }

    std::vector<std::string> requests;

private:
    void read() {
        // Each received chunk is recorded as one request and answered with the next scripted
        // reply. Once the script runs out, requests are still recorded but get no answer; a zero
        // length stops reading.
        connection->start_recv([this](rivlet::status, const unsigned char* data, unsigned long long length) {
            if (length == 0)
                return;
            requests.emplace_back(reinterpret_cast<const char*>(data), length);
            if (next < script.size()) {
                // The reply lives in a shared string held by the send callback until the send
                // finishes.
                auto reply = std::make_shared<std::string>(script[next++]);
                connection->start_send(reinterpret_cast<const unsigned char*>(reply->data()), reply->size(),
                                       [reply](rivlet::status) {});
            }
            read();
        });
    }

    std::vector<std::string> script;
    std::size_t next = 0;
    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    smart_ref<rivlet::socket> connection;
};

TEST_F(CurrentProxy, RepliesAreParsedToTheByte) {
    using bytes = std::string;
    // Its length byte, 9, matches the nine characters of proxy.lan, and two more bytes follow. The
    // adapter must consume exactly these so that "after" reaches the caller untouched.
    const bytes socks5_name_reply = bytes("\x05\x00\x00\x03\x09", 5) + "proxy.lan" + bytes("\x04\x38", 2);
    const struct {
        const char* proxy_scheme;
        std::vector<std::string> replies;
        rivlet::status read;
        const char* received;
        std::vector<std::string> requests;
    } cases[] = {
        {"http",
         {"HTTP/1.1 200 OK\r\n\r\nfirst bytes"},
         0,
         "first bytes",
         {"CONNECT 127.0.0.2:9 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
          "Host: 127.0.0.2:9\r\n\r\n"}},
        {"http", {"HTTP/2 200 OK\r\n\r\n"}, 65535, "", {}},
        {"http", {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n"}, 407, "", {}},
        {"http",
         {"HTTP/1.1 200 OK\r\n" + std::string(rivlet::http_adapter::max_reply_size, 'x')},
         65535,
         "",
         {}},
        {"socks4",
         {bytes("\x00\x5a\x00\x00\x00\x00\x00\x00", 8) + "after"},
         0,
         "after",
         {bytes("\x04\x01\x00\x09\x7f\x00\x00\x02\x00", 9)}},
        {"socks4", {bytes("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)}, -1, "", {}},
        {"socks4", {bytes("\x01\x5a\x00\x00\x00\x00\x00\x00", 8)}, -1, "", {}},
        {"socks5",
         {bytes("\x05\x00", 2), socks5_name_reply + "after"},
         0,
         "after",
         {bytes("\x05\x01\x00", 3), bytes("\x05\x01\x00\x01\x7f\x00\x00\x02\x00\x09", 10)}},
        {"socks5", {bytes("\x05\x00", 2), bytes("\x05\x05\x00\x01", 4)}, -1, "", {}},
        {"socks5", {bytes("\x05\x00", 2), bytes("\x05\x00\x00\x07", 4)}, -1, "", {}},
        {"socks5", {bytes("\x05\x02", 2)}, -1, "", {}},
    };
    // For each case the bytes after the proxy's reply reach the caller as received data. A failed
    // handshake still reports connected 0 and gives its status on read, and requests are compared
    // only where a case lists them.
    for (const auto& c : cases) {
        scripted_proxy fake(c.replies);
        proxy::set_current(make_ref<proxy>(make_ref<rivlet::uri>(
            std::string(c.proxy_scheme) + "://127.0.0.1:" + std::to_string(fake.port()))));
        // Port 9 of 127.0.0.2: nothing needs to listen there, the proxy is scripted.
        const exchange e = round_trip("xmpp://127.0.0.2:9", "", 1);
        // Names each case by the start of its last reply.
        SCOPED_TRACE(c.replies.back().substr(0, 20));
        EXPECT_EQ(e.connected, 0);
        // An HTTP/2 status line, or a head that runs past max_reply_size without ending, gives
        // 65535; a 407 passes through as the read status.
        EXPECT_EQ(e.read, c.read);
        EXPECT_EQ(e.received, c.received);
        if (!c.requests.empty()) {
            EXPECT_EQ(fake.requests, c.requests);
        }
    }
}

// A refusal keeps the connection only when it is HTTP/1.1, has no close in Connection or
// Proxy-Connection (matched regardless of case), and announces no body by a non-zero length or
// chunking; "close" in another header does not count.
TEST(HttpAdapter, ARefusalKeepsTheConnectionOnlyWithoutCloseOrBody) {
    const struct {
        const char* head;
        bool kept;
    } cases[] = {
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n", true},
        {"HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n", true},
        {"HTTP/1.0 407 Auth\r\n", false},
        {"HTTP/1.1 407 Auth\r\nConnection: close\r\n", false},
        {"HTTP/1.1 407 Auth\r\nProxy-Connection: Close\r\n", false},
        {"HTTP/1.1 407 Auth\r\ncontent-length: 12\r\n", false},
        {"HTTP/1.1 407 Auth\r\nTransfer-Encoding: chunked\r\n", false},
        {"HTTP/1.1 407 Auth\r\nX-Note: close to home\r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rivlet::http_adapter::keeps_connection(c.head), c.kept) << c.head;
}

TEST_F(CurrentProxy, AProxyThatKeepsRefusingIsAskedForCredentialsThreeTimes) {
    const std::string refusal = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n";
    // Six refusals, more than the test needs, so the stop comes from the adapter's retry limit and
    // not from the script running out.
    scripted_proxy fake({refusal, refusal, refusal, refusal, refusal, refusal});
    proxy::set_current(
        make_ref<proxy>(make_ref<rivlet::uri>("http://127.0.0.1:" + std::to_string(fake.port()))));
    int asked = 0;
    // credentials_callback gives a stored callable that is assigned here and cleared right after
    // the round trip, so later tests do not reach this one.
    proxy::credentials_callback() = [&asked] {
        ++asked;
        return true; // always claims to have new credentials
    };
    const exchange e = round_trip("xmpp://127.0.0.2:9", "", 1);
    proxy::credentials_callback() = nullptr;
    EXPECT_EQ(asked, rivlet::proxy_adapter::max_credential_retries);
    EXPECT_EQ(e.read, 407);
    // Each refusal keeps the connection, as keeps_connection allows for this head, so all four
    // CONNECT requests arrive on the one scripted connection.
    EXPECT_EQ(fake.requests.size(), 4u); // the first CONNECT and three more
}

} // namespace
