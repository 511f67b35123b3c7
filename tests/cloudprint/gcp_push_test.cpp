// The push subscription against our own scripted XMPP server over TLS on loopback: the texts the
// client sends, pushes handed on, the stream restarts after SASL and starttls, the retries after
// closed, refused and oversized connections, a proxy change through tinyproxy, and the stanza parser.
#include "gcp_push.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"

#include "winapi/registry.h"

#include "cloudprint/support/cloud_values.h"
#include "support/cloud_origin.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/xmpp_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::cloud;
using tavrel_test::xmpp_session;

using tavrel_test::ticks_per_second;
// Longer than the client's retry delay, with room for a slow machine.
constexpr std::uint64_t past_retry_ms = subscribe_handler::retry_ms + 20000;

// Used as the SASL user and as the bind resource; the '+' checks that it goes through unchanged.
const char* const push_user = "someone+printing@example.com";
// The client subscribes to this channel, and only pushes sent from exactly this address are handed
// on.
const char* const channel = "cloudprint.push.local";
// The stream domain; its 9 characters make the client's header 128 bytes long.
const char* const domain = "push.test";
// The server's stream opening, sent again at each stream restart.
const std::string server_header =
    "<stream:stream from=\"push.test\" id=\"s1\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">";
// Offers only X-OAUTH2, which leads the client to send its auth element.
const std::string mechanisms = "<stream:features><mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
                               "<mechanism>X-OAUTH2</mechanism></mechanisms></stream:features>";
// "bind" first, with "mechanisms" after it: only the first child counts.
const std::string bind_features =
    "<stream:features><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>"
    "<mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/></stream:features>";

using tavrel_test::count_of;

// The text of the first auth element the client sent, as the server's XML reader would see it.
std::string auth_text(const std::string& received) {
    // Finds the first "<auth ", the end of its start tag and the closing tag; if any of them is
    // missing, the result is empty.
    const std::size_t open = received.find("<auth ");
    const std::size_t start = received.find('>', open);
    const std::size_t end = received.find("</auth>", start);
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos)
        return std::string();
    std::string text = received.substr(start + 1, end - start - 1);
    // The client writes the CR of each base64 line break as a character reference. Turning it back
    // lets the text equal the encoder's output, which contains "\r\n".
    for (std::size_t at = text.find("&#xD;"); at != std::string::npos; at = text.find("&#xD;"))
        text.replace(at, 5, "\r");
    return text;
}

// Wraps inner in a push element on the configured channel, as a message from the given sender.
std::string push_message(const std::string& from, const std::string& inner) {
    return "<message from=\"" + from + "\" to=\"someone@example.com/r\"><push:push channel=\"" + channel +
           "\" xmlns:push=\"google:push\">" + inner + "</push:push></message>";
}

class Push : public ::testing::Test {
protected:
    void SetUp() override {
        rivlet::proxy::set_current(rivlet::proxy::none());
        saved_identifier = rivlet::oauth::client_identifier();
        saved_secret = rivlet::oauth::client_secret();
        // Every test starts with the client pointed at the fixture's XMPP server on loopback.
        configure("127.0.0.1", xmpp.port);
    }
    void TearDown() override {
        rivlet::proxy::set_current(rivlet::proxy::none());
        rivlet::oauth::set_client_identity(saved_identifier, saved_secret);
        cloud().routes.clear();
        tavrel_test::drain();
    }

    // Writes every setting the client reads: the API base and token endpoint on the tokens server,
    // the push host and port, the stream domain, the channel and the auth namespace. Calling it
    // again overwrites them, which is how tests move the client to another port or host.
    void configure(const std::string& host, std::uint16_t port) {
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::api_base_value, winapi::REG_SZ,
                                         tokens.base() + "/cloudprint/"),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::token_endpoint_value, winapi::REG_SZ,
                                         tokens.base() + "/o/oauth2/token"),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::push_host_value, winapi::REG_SZ, host), 0u);
        ASSERT_EQ(winapi::reg_set_dword(key, gcp::settings::push_port_value, port), 0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::stream_domain_value, winapi::REG_SZ, domain),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::push_channel_value, winapi::REG_SZ, channel),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::auth_namespace_value, winapi::REG_SZ,
                                         "http://auth.test/protocol/auth"),
                  0u);
    }

    // The access token expires one hour from now, so subscribing needs no token grant.
    std::unique_ptr<gcp> account_with(const std::string& access) {
        return std::make_unique<gcp>("refresh", access, rivlet::oauth::now() + 3600 * ticks_per_second);
    }

    // Waits for the index-th connection to the server.
    std::shared_ptr<xmpp_session> session(std::size_t index, std::uint64_t guard_ms = 15000) {
        // Returns null, and records a failure, when the connection does not arrive within
        // guard_ms.
        EXPECT_TRUE(tavrel_test::run_until([this, index] { return xmpp.sessions.size() > index; }, guard_ms))
            << "no connection " << index;
        return xmpp.sessions.size() > index ? xmpp.sessions[index] : nullptr;
    }

    // Counts occurrences, so times=2 waits for a second stream header after a restart.
    static bool wait_for(const std::shared_ptr<xmpp_session>& s, const std::string& piece,
                         std::size_t times = 1) {
        return tavrel_test::run_until([s, piece, times] { return count_of(s->received, piece) >= times; });
    }

    // Plays the server up to the subscription request; false when the client strayed.
    static bool play_to_subscription(const std::shared_ptr<xmpp_session>& s, const std::string& jid) {
        // Plays the server side step by step: server header and mechanisms, then success after
        // auth, new features with bind after the restarted stream, and a bind result carrying jid.
        // Each step waits for the client's text first.
        if (!wait_for(s, subscribe_handler::stream_header(domain)))
            return false;
        s->send(server_header + mechanisms);
        if (!wait_for(s, "</auth>"))
            return false;
        s->send("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
        if (!wait_for(s, subscribe_handler::stream_header(domain), 2))
            return false;
        s->send(server_header + bind_features);
        if (!wait_for(s, "</iq>"))
            return false;
        // The result's id "0" matches the id of the client's bind request.
        s->send("<iq type=\"result\" id=\"0\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><jid>" + jid +
                "</jid></bind></iq>");
        return wait_for(s, "</subscribe></iq>");
    }

    // Declaration order matters: the folder exists before the program data scope and the CA file
    // placed in it.
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope program_data{folder.path()};
    tavrel_test::cloud_origin tokens{folder / "ca.pem"};
    tavrel_test::xmpp_server xmpp;
    std::string saved_identifier;
    std::string saved_secret;
};

TEST_F(Push, TheExchangeSubscribesAndHandsOnPushesFromTheChannelOnly) {
    // Long enough that its base64 auth text wraps onto several lines, which the assertion below
    // checks.
    const std::string token = "ya29.token-that-is-long-enough-to-wrap-its-base64-" + std::string(40, 'x');
    auto account = account_with(token);
    std::vector<std::pair<bool, std::string>> pushes;
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    ::testing::internal::CaptureStderr();
    account->subscribe(
        push_user, [&pushes](bool received, const std::string& id) { pushes.emplace_back(received, id); });
    const auto s = session(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(play_to_subscription(s, "someone@example.com/Res/with/slashes"));

    // The header, byte for byte: the stream is opened with the 9-character domain.
    const std::string header = subscribe_handler::stream_header(domain);
    EXPECT_EQ(header.size(), 128u);
    // The header must be the very first bytes the client sent.
    EXPECT_EQ(s->received.compare(0, header.size(), header), 0) << s->received.substr(0, 200);
    EXPECT_EQ(header, "<stream:stream to=\"push.test\" xml:lang=\"en\" version=\"1.0\" "
                      "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">");

    // SASL: base64 of NUL, user, NUL, token, cut into lines of 64.
    const std::string expected_auth = rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + token);
    // Without a line break in the expected text, the CR handling in auth_text would go untested.
    ASSERT_NE(expected_auth.find("\r\n"), std::string::npos);
    EXPECT_EQ(auth_text(s->received), expected_auth);
    const std::size_t auth_at = s->received.find("<auth ");
    // Only the start tag is searched, so the attributes may come in any order.
    const std::string auth_tag = s->received.substr(auth_at, s->received.find('>', auth_at) - auth_at);
    for (const char* attribute :
         {"xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"", "mechanism=\"X-OAUTH2\"",
          "auth:service=\"chromiumsync\"", "auth:allow-generated-jid=\"true\"",
          "auth:client-uses-full-bind-result=\"true\"", "xmlns:auth=\"http://auth.test/protocol/auth\""})
        EXPECT_NE(auth_tag.find(attribute), std::string::npos) << attribute;

    // Bind after the restarted stream, then the exact session and subscription texts.
    const std::size_t bind_at = s->received.find("<iq");
    ASSERT_NE(bind_at, std::string::npos);
    // The bind request, from "<iq" through its closing tag.
    const std::string bind = s->received.substr(bind_at, s->received.find("</iq>", bind_at) + 5 - bind_at);
    EXPECT_NE(bind.find("type=\"set\""), std::string::npos) << bind;
    EXPECT_NE(bind.find("id=\"0\""), std::string::npos) << bind;
    EXPECT_NE(
        bind.find("<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>someone+printing@example.com"
                  "</resource></bind>"),
        std::string::npos)
        << bind;
    // An exact match of everything after bind: the session request with id 1, then the
    // subscription with id 3 and nothing else.
    EXPECT_EQ(s->received.substr(s->received.find("</iq>", bind_at) + 5),
              "<iq type=\"set\" id=\"1\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>"
              "<iq type=\"set\" to=\"someone@example.com\" id=\"3\"><subscribe xmlns=\"google:push\">"
              "<item channel=\"cloudprint.push.local\" from=\"cloudprint.push.local\"/></subscribe></iq>");

    // Pushes: only the channel itself, and only with data.
    s->send(push_message(std::string(channel) + "/x",
                         "<push:data>" + rivlet::base64::encode("wrong") + "</push:data>"));
    // A push with no data element: nothing is handed on and the connection stays open.
    s->send(push_message(channel, "<push:other/>"));
    // A message from the channel without any push element.
    s->send("<message from=\"" + std::string(channel) + "\"/>");
    // The only valid push; its payload, including the control byte, must come through decoded and
    // intact.
    s->send(push_message(channel, "<push:data>" + rivlet::base64::encode("printer-\x01id") + "</push:data>"));
    ASSERT_TRUE(tavrel_test::run_until([&pushes] { return !pushes.empty(); }));
    // 100 more ms let any extra push arrive before the count is checked.
    tavrel_test::run_until([] { return false; }, 100);
    const std::string log = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(level);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_TRUE(pushes[0].first);
    EXPECT_EQ(pushes[0].second, "printer-\x01id");
    EXPECT_FALSE(s->closed) << "a push without data leaves the connection open";
    EXPECT_EQ(xmpp.sessions.size(), 1u);

    // Received stanzas are logged at debug level, but neither the token nor any part of the auth
    // text may appear.
    EXPECT_NE(log.find("STANZA RECV: <success"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the log";
    EXPECT_EQ(log.find(expected_auth.substr(0, 40)), std::string::npos) << "the auth text reached the log";
    EXPECT_EQ(log.find("STANZA RECV: <auth"), std::string::npos);
}

TEST_F(Push, StarttlsPutsAnotherLayerOnTheStream) {
    auto account = account_with("tls-token");
    account->subscribe(push_user, [](bool, const std::string&) {});
    const auto s = session(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_for(s, subscribe_handler::stream_header(domain)));
    // Features with required starttls: the client must ask for TLS before any auth.
    s->send(server_header + "<stream:features><starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"><required/>"
                            "</starttls><mechanisms/></stream:features>");
    ASSERT_TRUE(wait_for(s, "<starttls"));
    EXPECT_NE(s->received.find("<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"), std::string::npos);
    EXPECT_EQ(s->received.find("<auth"), std::string::npos);
    // The length received so far, so that only what arrives after the upgrade is compared.
    const std::size_t before = s->received.size();
    s->send("<proceed xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
    // The server switches to TLS right after proceed, so the client's next bytes come through the
    // new layer.
    s->start_tls();
    // The header arrives again, through both layers, and the new stream goes on from there.
    ASSERT_TRUE(wait_for(s, subscribe_handler::stream_header(domain), 2));
    // After the upgrade, the new header is the only text the client has sent.
    EXPECT_EQ(s->received.substr(before), subscribe_handler::stream_header(domain));
    s->send(server_header + mechanisms);
    ASSERT_TRUE(wait_for(s, "</auth>"));
    EXPECT_EQ(auth_text(s->received),
              rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + "tls-token"));
}

TEST_F(Push, AClosedConnectionResubscribesAfterRefreshingAnExpiredToken) {
    // Every grant hands out a token that expires at once, so each subscription refreshes first.
    int grants = 0;
    // Counts grants and hands out token-1, token-2 and so on, so each auth shows which grant it
    // used.
    cloud().routes["/o/oauth2/token"] = [&grants](const auto&, const auto& respond) {
        ++grants;
        respond(tavrel_test::answer(200, "{\"access_token\":\"token-" + std::to_string(grants) + "\"}",
                                    {{"Content-Type", "application/json"}}),
                false);
    };
    // Only a refresh token, so the first subscription has to fetch token-1.
    gcp account("refresh");
    account.subscribe(push_user, [](bool, const std::string&) {});
    const auto first = session(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(play_to_subscription(first, "someone@example.com/a"));
    EXPECT_EQ(auth_text(first->received),
              rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + "token-1"));
    // The handler is remembered to show that a lost connection makes a new one.
    const subscribe_handler* replaced = account.subscription().get();

    first->close();
    // The reconnect waits for the client's retry delay, so the guard is longer.
    const auto second = session(1, past_retry_ms);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_for(second, subscribe_handler::stream_header(domain)));
    second->send(server_header + mechanisms);
    ASSERT_TRUE(wait_for(second, "</auth>"));
    // The second grant shows the resubscription refreshed its token first.
    EXPECT_EQ(grants, 2);
    EXPECT_EQ(auth_text(second->received),
              rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + "token-2"));
    EXPECT_NE(account.subscription().get(), replaced);
    EXPECT_EQ(account.subscription()->access_token(), "token-2");
}

TEST_F(Push, ARefusedConnectRetriesWithTheSameToken) {
    // Nothing listens on this port yet, so the first connect is refused.
    const std::uint16_t port = tavrel_test::free_port();
    configure("127.0.0.1", port);
    // Collects stderr into a file, so the client's log lines can be waited for.
    tavrel_test::stderr_file log(folder / "stderr.log");
    auto account = account_with("same-token");
    account->subscribe(push_user, [](bool, const std::string&) {});
    ASSERT_TRUE(
        tavrel_test::run_until([&log] { return log.contains("unable to connect to xmpps://127.0.0.1"); }));
    const subscribe_handler* handler = account->subscription().get();
    // The server starts on that port only after the refusal is logged, so the client's next retry
    // reaches it.
    tavrel_test::xmpp_server late(port);
    ASSERT_EQ(late.port, port);
    ASSERT_TRUE(tavrel_test::run_until([&late] { return !late.sessions.empty(); }, past_retry_ms));
    const auto s = late.sessions[0];
    ASSERT_TRUE(wait_for(s, subscribe_handler::stream_header(domain)));
    s->send(server_header + mechanisms);
    ASSERT_TRUE(wait_for(s, "</auth>"));
    EXPECT_EQ(auth_text(s->received),
              rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + "same-token"));
    EXPECT_EQ(account->subscription().get(), handler) << "a refused connect keeps its handler";
    EXPECT_TRUE(log.contains("...trying again in 5 seconds..."));
}

// Each case makes the client drop the connection: a SASL failure, a starttls failure, a stream
// error, a stanza of 1 MiB, and nesting past the parser's depth limit. Each case must close, log
// the delay and reconnect.
TEST_F(Push, RefusalsAndOversizedStanzasCloseAndComeBack) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"SASL failure", server_header + mechanisms},
        {"starttls failure", server_header + "<stream:features><starttls "
                                             "xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/></stream:features>"},
        {"stream error", server_header + "<stream:error><not-authorized "
                                         "xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error>"},
        {"1 MiB stanza",
         server_header + "<message from=\"x\"><body>" + std::string(1024 * 1024, 'a') + "</body>"},
        {"deep stanza", server_header + "<message>" +
                            [] {
                                std::string deep;
                                // Five levels past the limit, so the depth check, not the end of
                                // input, refuses it.
                                for (int i = 0; i < stanza_parser::max_stanza_depth + 5; ++i)
                                    deep += "<a>";
                                return deep;
                            }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per case, so sessions 0 and 1 belong to this case alone.
        tavrel_test::xmpp_server own;
        configure("127.0.0.1", own.port);
        tavrel_test::stderr_file log(folder / "stderr.log");
        auto account = account_with("token");
        account->subscribe(push_user, [](bool, const std::string&) {});
        ASSERT_TRUE(tavrel_test::run_until([&own] { return !own.sessions.empty(); }));
        const auto s = own.sessions[0];
        ASSERT_TRUE(wait_for(s, subscribe_handler::stream_header(domain)));
        s->send(c.answer);
        // These two cases need a second server step, after the client's auth or starttls request.
        if (std::string(c.name) == "SASL failure") {
            ASSERT_TRUE(wait_for(s, "</auth>"));
            s->send("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><not-authorized/></failure>");
        } else if (std::string(c.name) == "starttls failure") {
            ASSERT_TRUE(wait_for(s, "<starttls"));
            s->send("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
        }
        ASSERT_TRUE(tavrel_test::run_until([s] { return s->closed; })) << "the client keeps the connection";
        // The second connection comes only after the retry delay, hence the longer guard.
        ASSERT_TRUE(tavrel_test::run_until([&own] { return own.sessions.size() > 1; }, past_retry_ms));
        EXPECT_TRUE(wait_for(own.sessions[1], subscribe_handler::stream_header(domain)));
        EXPECT_TRUE(log.contains("reconnecting in 5 seconds"));
    }
}

TEST_F(Push, AProxyChangeReconnectsAtOnceThroughTheProxy) {
    // "LOCALHOST" is not taken for the local host by the proxy setting, so it goes through tinyproxy.
    configure("LOCALHOST", xmpp.port);
    // The proxy listens and accepts on loopback only; LogLevel Connect puts the CONNECT lines into
    // its log.
    const std::uint16_t proxy_port = tavrel_test::free_port();
    std::ofstream(folder / "tinyproxy.conf") << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 30\n"
                                             << "MaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n";
    // Runs tinyproxy in the foreground with this config, writing its output to the log file.
    tavrel_test::program tinyproxy({"tinyproxy", "-d", "-c", folder / "tinyproxy.conf"},
                                   folder / "tinyproxy.log");
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", proxy_port));

    auto account = account_with("proxy-token");
    account->subscribe(push_user, [](bool, const std::string&) {});
    const auto direct = session(0);
    ASSERT_TRUE(direct);
    // The direct connection is played through to the subscription before the proxy changes.
    ASSERT_TRUE(play_to_subscription(direct, "someone@example.com"));
    const subscribe_handler* handler = account->subscription().get();

    // Setting a current proxy is enough to make the client reconnect, without any close from the
    // server.
    rivlet::proxy::set_current(
        make_ref<rivlet::proxy>(make_ref<rivlet::uri>("http://127.0.0.1:" + std::to_string(proxy_port))));
    const auto proxied = session(1);
    ASSERT_TRUE(proxied);
    ASSERT_TRUE(wait_for(proxied, subscribe_handler::stream_header(domain)));
    EXPECT_TRUE(tavrel_test::run_until([direct] { return direct->closed; }));
    EXPECT_EQ(account->subscription().get(), handler)
        << "the same handler reconnects at once; a lost connection waits and makes a new one";
    std::ifstream proxy_log(folder / "tinyproxy.log");
    const std::string logged((std::istreambuf_iterator<char>(proxy_log)), std::istreambuf_iterator<char>());
    // A CONNECT line in tinyproxy's log shows the new stream was tunnelled through it.
    EXPECT_NE(logged.find("CONNECT"), std::string::npos) << logged;
    proxied->send(server_header + mechanisms);
    ASSERT_TRUE(wait_for(proxied, "</auth>"));
    // The reconnect reuses the same access token, with no new grant.
    EXPECT_EQ(auth_text(proxied->received),
              rivlet::base64::encode(std::string(1, '\0') + push_user + '\0' + "proxy-token"));
}

TEST_F(Push, AFailedTokenIsTriedAgainAndDestroyedHandlersReachNothing) {
    int grants = 0;
    // The first grant fails with 500 and the second succeeds.
    cloud().routes["/o/oauth2/token"] = [&grants](const auto&, const auto& respond) {
        ++grants;
        if (grants == 1)
            respond(tavrel_test::answer(500, "{}"), false);
        else
            respond(tavrel_test::answer(200, R"({"access_token":"second","expires_in":3600})"), false);
    };
    std::vector<std::pair<bool, std::string>> pushes;
    auto account = std::make_unique<gcp>("refresh");
    account->subscribe(
        push_user, [&pushes](bool received, const std::string& id) { pushes.emplace_back(received, id); });
    // A failed refresh is reported to the callback as not received, with an empty id.
    ASSERT_TRUE(tavrel_test::run_until([&pushes] { return !pushes.empty(); }));
    EXPECT_FALSE(pushes[0].first);
    EXPECT_EQ(pushes[0].second, "");
    // A retry comes after the delay, so the guard goes past it; the second grant then succeeds and
    // connects.
    const auto s = session(0, past_retry_ms);
    ASSERT_TRUE(s) << "no second try after the failed refresh";
    EXPECT_EQ(grants, 2);
    ASSERT_TRUE(wait_for(s, subscribe_handler::stream_header(domain)));

    // Closed with a resubscription pending, then the account goes: the timer finds nothing.
    s->close();
    // Gives the client 200 ms to see the close before its account is destroyed.
    tavrel_test::run_until([] { return false; }, 200);
    account.reset();
    // A handler whose connect keeps failing goes the same way.
    configure("127.0.0.1", tavrel_test::free_port());
    auto refused = account_with("t");
    refused->subscribe(push_user, [](bool, const std::string&) {});
    // Gives the connect time to be refused before the account goes.
    tavrel_test::run_until([] { return false; }, 500);
    refused.reset();
    // Waits past the retry delay; the fixture's server must still have only its one session.
    tavrel_test::run_until([] { return false; }, subscribe_handler::retry_ms + 2000);
    EXPECT_EQ(xmpp.sessions.size(), 1u);
}

TEST(StanzaParser, HandsOnTopLevelElementsWithinItsBounds) {
    // A libstrophe context, which the parser uses to build stanzas.
    xmpp_ctx_t* context = xmpp_ctx_new(nullptr, nullptr);
    std::vector<std::string> seen;
    // Each stanza handed on is turned into text, kept in seen and freed with the same context.
    auto owned = std::make_unique<stanza_parser>(context, [&seen, context](xmpp_stanza_t* stanza) {
        char* text = nullptr;
        std::size_t length = 0;
        xmpp_stanza_to_text(stanza, &text, &length);
        seen.emplace_back(text, length);
        xmpp_free(context, text);
    });
    stanza_parser& parser = *owned;
    const std::string header = "<stream:stream xmlns:stream='x' xmlns='jabber:client'>";

    // A reset is needed before the first feed.
    ASSERT_TRUE(parser.reset());
    // Whitespace and a newline lie between the elements; the single-quoted attribute comes out
    // double-quoted.
    const std::string stream = header + " <stream:features><a:b x='1'>te</a:b></stream:features>\n<iq/>";
    // Byte by byte: text split by the feeds comes out whole.
    for (const char c : stream)
        ASSERT_TRUE(parser.feed(&c, 1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "<stream:features><a:b x=\"1\">te</a:b></stream:features>");
    EXPECT_EQ(seen[1], "<iq/>");

    // A second header needs a new document.
    ASSERT_TRUE(parser.reset());
    // A second stream header is fed only after this reset.
    ASSERT_TRUE(parser.feed(header.data(), header.size()));
    ASSERT_TRUE(parser.feed("<success/>", 10));
    EXPECT_EQ(seen.back(), "<success/>");

    // Inputs the parser must refuse: depth one past the limit, a body of the maximum size, an
    // attribute left open, a document type with an entity, and mismatched tags.
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"too deep", header +
                         [] {
                             std::string deep;
                             for (int i = 0; i <= stanza_parser::max_stanza_depth; ++i)
                                 deep += "<a>";
                             return deep;
                         }()},
        {"too large", header + "<message><body>" + std::string(stanza_parser::max_stanza_size, 'x')},
        {"a tag without end", header + "<message a='" + std::string(stanza_parser::max_stanza_size, 'x')},
        {"a document type", "<!DOCTYPE x [<!ENTITY a 'b'>]>" + header},
        {"not XML", header + "<a></b>"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(parser.reset());
        bool accepted = true;
        // Feeds 8192-byte chunks until one is refused, then stops.
        for (std::size_t at = 0; at < r.text.size() && accepted; at += 8192)
            accepted = parser.feed(r.text.data() + at, std::min<std::size_t>(8192, r.text.size() - at));
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(parser.failed());
        // After a failure, even a valid stanza is refused until reset.
        EXPECT_FALSE(parser.feed("<iq/>", 5)) << "nothing more until reset";
    }
    // A reset brings a failed parser back to normal use.
    ASSERT_TRUE(parser.reset());
    ASSERT_TRUE(parser.feed(header.data(), header.size()));
    ASSERT_TRUE(parser.feed("<iq/>", 5));
    EXPECT_EQ(seen.back(), "<iq/>");
    // The parser is destroyed before the context it was built with is freed.
    owned.reset();
    xmpp_ctx_free(context);
}

} // namespace
