// The Cloud Print sign-in without its window: curl plays the embedded browser on the loopback
// listener, the tests' HTTPS origin plays the token endpoint, and hooks record what the window and the
// service would have been told.
#include "ui/CGCPDlg.h"
#include "ui/gcp_sign_in.h"
#include "ui/gcp_userinfo.h"
#include "ui/runloop_bridge.h"

#include "desktop_ui/support/ui_session.h"
#include "support/cloud_origin.h"
#include "support/temp_folder.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>
#include <wx/frame.h>
#include <wx/webview.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using tavrel::ui::gcp_sign_in;
using tavrel_test::pump_until;

using tavrel_test::read_file;

// What the page and the service were told.
struct record {
    // Each URL handed to the open hook, in call order. A started sign-in is expected to have
    // opened exactly one: the authorization URL.
    std::vector<std::string> opened;
    // Counts calls to the close hook. It reaches 1 once a redirect carrying the right state has
    // been answered.
    int closed = 0;
    std::vector<std::string> failures;
    // Namespaces passed to the send hook. It stays empty unless the token exchange produced a
    // usable refresh token.
    std::vector<rivlet::smart_ref<tavrel::nomspace>> sent;
    // The status that send hands straight back to its done callback. A nonzero value makes the
    // sign-in report a failure with that number appended, as in the "service refuses" row.
    int service_status = 0;

    // Each lambda captures only this, so the record must outlive whatever keeps the hooks. The
    // tests declare the record before the sign-in to get that order.
    gcp_sign_in::hooks hooks() {
        gcp_sign_in::hooks calls;
        calls.open = [this](const std::string& url) { opened.push_back(url); };
        calls.close = [this] { ++closed; };
        calls.fail = [this](const std::string& message) { failures.push_back(message); };
        // done runs before send returns, so the sign-in learns the service's answer synchronously,
        // inside its own call.
        calls.send = [this](const rivlet::smart_ref<tavrel::nomspace>& made, std::function<void(int)> done) {
            sent.push_back(made);
            done(service_status);
        };
        // Whatever this returns becomes the selected_services of the namespace that is made. The
        // first test expects {3, 7} on it.
        calls.first_services = [] { return std::set<std::int64_t>{3, 7}; };
        return calls;
    }
};

// A GET of target by curl, started in the background; the loop turns while it waits.
struct browser_reply {
    // curl's %{http_code} text. It is "000" when no connection was made, for example once the
    // listener has closed. It is empty when the shell could not be started.
    std::string status;
    std::string body;
};

// curl runs in a background subshell, and pump_until keeps the event loop turning while it runs.
// Anything that must answer the request on the loop can therefore still do so.
browser_reply browse(const std::string& target) {
    tavrel_test::temp_folder folder;
    const std::string out = folder / "out";
    const std::string done = folder / "done";
    // The status goes to done.part and is then renamed to done, so done exists only once the
    // status is complete. That is why waiting for done to open is enough.
    const std::string command = "(curl -s --max-time 20 -o '" + out + "' -w '%{http_code}' '" + target +
                                "' > '" + done + ".part'; mv '" + done + ".part' '" + done + "') &";
    // The trailing & makes system return as soon as the subshell is launched. A nonzero result
    // means the shell itself failed, and an empty reply is returned.
    if (std::system(command.c_str()) != 0)
        return {};
    // curl gives up after 20 seconds (--max-time 20), well inside this wait.
    pump_until([&] { return std::ifstream(done).good(); }, 30000);
    return {read_file(done), read_file(out)};
}

// The listening sockets of port, as ss shows them.
std::string listening(std::uint16_t port) {
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' | awk '{print $4}'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    // Lines are read in chunks of at most 255 bytes and joined. A failed popen returns the same
    // empty text as "nothing listening".
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    if (pipe != nullptr)
        ::pclose(pipe);
    return text;
}

class GcpSignIn : public ::testing::Test {
protected:
    // The bridge is started before any sign-in is made. The client secret holds '&' and '=' so
    // that the tests can check form encoding and can look for both the raw and the encoded form in
    // the log.
    void SetUp() override {
        ASSERT_TRUE(bridge.start());
        // The authorization endpoint uses the "localhost" host of the origin. Here it only
        // prefixes the opened URL; the window test points it at a page the browser really loads.
        settings.authorization_endpoint = cloud.base("localhost") + "/o/oauth2/auth";
        settings.token_endpoint = cloud.base() + "/o/oauth2/token";
        settings.client_identifier = "client-7";
        settings.client_secret = "se&cr=et";
    }

    void TearDown() override { bridge.stop(); }

    std::string redirect(const gcp_sign_in& sign_in, const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(sign_in.port()) + sign_in.path() + "?" + query;
    }

    // Declared before cloud, so the folder exists when the origin is built with folder / "ca.pem"
    // and is removed only after the origin is gone.
    tavrel_test::temp_folder folder;
    tavrel_test::cloud_origin cloud{folder / "ca.pem"};
    tavrel::ui::gcp_sign_in_settings settings;
    tavrel::ui::runloop_bridge bridge;
};

TEST_F(GcpSignIn, RedirectWithStateBecomesANamespace) {
    // The refresh token holds '/', '-', '_', '.', '~' and '+'. All of these must come through to
    // the namespace's query unchanged.
    tavrel_test::cloud().routes["/o/oauth2/token"] =
        tavrel_test::json_route(200, R"({"access_token":"at-1","refresh_token":"1//r-f_t.k~n+/x"})");
    record seen;
    // start yields a null-testable handle. Everything below depends on it being set.
    const auto sign_in = gcp_sign_in::start(settings, seen.hooks());
    ASSERT_TRUE(sign_in);
    const std::string port = std::to_string(sign_in->port());
    EXPECT_EQ(sign_in->path(), "/" + port);
    EXPECT_EQ(sign_in->redirect_uri(), "http://localhost:" + port + "/" + port);
    EXPECT_EQ(sign_in->state().size(), 32u);
    ASSERT_EQ(seen.opened.size(), 1u);
    // The three scopes are joined by '+', and redirect_uri appears unescaped, followed by the same
    // state the sign-in reports.
    EXPECT_EQ(seen.opened[0],
              settings.authorization_endpoint +
                  "?response_type=code&client_id=client-7&access_type=offline&approval_prompt="
                  "force&scope=" +
                  settings.scope_base + "googletalk+" + settings.scope_base + "cloudprint+" +
                  settings.scope_base + "userinfo.profile&redirect_uri=http://localhost:" + port + "/" +
                  port + "&state=" + sign_in->state());
    // Loopback only, while it runs.
    EXPECT_EQ(listening(sign_in->port()), "127.0.0.1:" + port + "\n");

    // Requests without the state, or on another path, change nothing.
    for (const std::string& query : {std::string("code=evil"), "code=evil&state=" + std::string(32, '0'),
                                     std::string("code=evil&state=")}) {
        // These are a missing state, a state of 32 zeros and an empty state. Each one gets 400 and
        // leaves the sign-in as it was.
        const browser_reply reply = browse(redirect(*sign_in, query));
        EXPECT_EQ(reply.status, "400") << query;
    }
    // The right state on a path with an extra "/x" in front gets 404, so only the exact path is
    // served.
    const browser_reply other =
        browse("http://127.0.0.1:" + port + "/x" + sign_in->path() + "?code=evil&state=" + sign_in->state());
    EXPECT_EQ(other.status, "404");
    // None of the refused requests closed the window, stopped the listener or reached the token
    // endpoint.
    EXPECT_TRUE(sign_in->running());
    EXPECT_EQ(seen.closed, 0);
    EXPECT_TRUE(tavrel_test::cloud().seen.empty());

    // The provider's code decodes to "4/a&b=c". The token form below must carry it so that a
    // single decode gives that value back.
    const browser_reply reply = browse(redirect(*sign_in, "code=4%2Fa%26b%3Dc&state=" + sign_in->state()));
    EXPECT_EQ(reply.status, "200");
    EXPECT_EQ(reply.body, gcp_sign_in::closing_page);
    EXPECT_EQ(seen.closed, 1);
    EXPECT_FALSE(sign_in->running());
    // Answering the accepted redirect also closes the listener, before any token exchange is seen.
    EXPECT_EQ(listening(sign_in->port()), "");
    // The token exchange finishes asynchronously, so the test turns the loop until either send or
    // fail has been called.
    ASSERT_TRUE(pump_until([&] { return !seen.sent.empty() || !seen.failures.empty(); }));
    EXPECT_TRUE(seen.failures.empty()) << seen.failures[0];

    ASSERT_EQ(tavrel_test::cloud().seen.size(), 1u);
    const auto& token_request = tavrel_test::cloud().seen[0];
    EXPECT_EQ(token_request.method, "POST");
    EXPECT_EQ(token_request.header("Content-Type"), "application/x-www-form-urlencoded");
    // Five fields in order, each form-encoded: the code as the provider sent it, decoded once.
    std::vector<std::pair<std::string, std::string>> fields;
    // The body is split on '&' and each piece at its first '=', and only the value is decoded. A
    // raw '&' or '=' in any value would produce extra or broken pieces, and the comparison would
    // fail.
    std::stringstream body(token_request.body);
    for (std::string piece; std::getline(body, piece, '&');) {
        const auto equals = piece.find('=');
        ASSERT_NE(equals, std::string::npos) << piece;
        fields.emplace_back(piece.substr(0, equals), rivlet::uri::unescape(piece.substr(equals + 1)));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"code", "4/a&b=c"},
        {"client_id", "client-7"},
        {"client_secret", "se&cr=et"},
        {"redirect_uri", "http://localhost:" + port + "/" + port},
        {"grant_type", "authorization_code"}};
    EXPECT_EQ(fields, expected);

    ASSERT_EQ(seen.sent.size(), 1u);
    // Made of "gcp://localhost/?refresh_token=" and the token; the model writes the URI back normalised.
    EXPECT_EQ(seen.sent[0]->scheme(), "gcp");
    EXPECT_EQ(seen.sent[0]->host(), "localhost");
    EXPECT_EQ(seen.sent[0]->uri->query, "refresh_token=1//r-f_t.k~n+/x");
    EXPECT_EQ(seen.sent[0]->uri->query_parameters()["refresh_token"], "1//r-f_t.k~n+/x");
    // The namespace goes out enabled and dirty, and it selects whatever first_services returned.
    EXPECT_TRUE(seen.sent[0]->enabled);
    EXPECT_TRUE(seen.sent[0]->dirty);
    EXPECT_EQ(seen.sent[0]->selected_services, (std::set<std::int64_t>{3, 7}));

    // The path is dead now: a second redirect is not heard (the port is closed).
    const browser_reply again = browse(redirect(*sign_in, "code=x&state=" + sign_in->state()));
    // curl reports "000" because nothing listens on the port any more.
    EXPECT_EQ(again.status, "000");
}

TEST_F(GcpSignIn, FailuresEndInTheirMessages) {
    struct row {
        const char* name;
        std::string query_code; // "" for none
        std::uint16_t status;   // 0: the token endpoint is down
        std::string reply;
        int service_status;
        std::string message;
    };
    const std::string host = "127.0.0.1";
    // In "consent refused" the redirect carries error=access_denied and no code. "endpoint down"
    // points at port 1 of 127.0.0.1. The four "Bad refresh token" rows cover a missing token, '&',
    // a blank and non-ASCII text. Only "service refuses" reaches send, and its status -32012 is
    // appended to the message.
    const row rows[] = {
        {"consent refused", "", 200, "{}", 0, "An internal error prevented this operation from completing."},
        {"endpoint down", "c", 0, "", 0, "No response from " + host},
        {"status 500", "c", 500, "{}", 0, "Received a 500 error code from " + host},
        {"no refresh token", "c", 200, R"({"access_token":"a"})", 0,
         "Bad refresh token received from " + host},
        {"token with &", "c", 200, R"({"refresh_token":"a&b"})", 0,
         "Bad refresh token received from " + host},
        {"token with blank", "c", 200, R"({"refresh_token":"a b"})", 0,
         "Bad refresh token received from " + host},
        {"non-ASCII token", "c", 200, R"({"refresh_token":"a\u00e9"})", 0,
         "Bad refresh token received from " + host},
        {"service refuses", "c", 200, R"({"refresh_token":"r"})", -32012,
         "An internal error prevented this operation from completing (-32012)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row works on a copy, so changing the endpoint for "endpoint down" does not reach
        // later rows.
        tavrel::ui::gcp_sign_in_settings configured = settings;
        if (r.status == 0)
            configured.token_endpoint = "https://127.0.0.1:1/o/oauth2/token";
        else
            tavrel_test::cloud().routes["/o/oauth2/token"] = tavrel_test::json_route(r.status, r.reply);
        record seen;
        seen.service_status = r.service_status;
        const auto sign_in = gcp_sign_in::start(configured, seen.hooks());
        ASSERT_TRUE(sign_in);
        const std::string query =
            (r.query_code.empty() ? std::string("error=access_denied") : "code=" + r.query_code) +
            "&state=" + sign_in->state();
        // The browser gets 200 whatever happens next: the page closes first and the outcome is
        // reported only through the hooks.
        EXPECT_EQ(browse(redirect(*sign_in, query)).status, "200");
        EXPECT_EQ(seen.closed, 1);
        // This uses the longer wait, since the unreachable endpoint can take time to fail.
        ASSERT_TRUE(pump_until([&] { return !seen.failures.empty(); }, 30000));
        // There must be exactly one failure message, not one per stage.
        EXPECT_EQ(seen.failures, std::vector<std::string>{r.message});
        // send is reached only in the row whose token is usable, and that is the only row with a
        // nonzero service status.
        EXPECT_EQ(seen.sent.size(), r.service_status != 0 ? 1u : 0u);
        EXPECT_FALSE(sign_in->running());
    }
}

TEST_F(GcpSignIn, TwoSignInsStayApartAndEndingOneClosesIt) {
    tavrel_test::cloud().routes["/o/oauth2/token"] =
        tavrel_test::json_route(200, R"({"refresh_token":"r1"})");
    record first_seen;
    record second_seen;
    const auto first = gcp_sign_in::start(settings, first_seen.hooks());
    const auto second = gcp_sign_in::start(settings, second_seen.hooks());
    ASSERT_TRUE(first && second);
    // Each sign-in has its own port and its own state, so a redirect can only complete the sign-in
    // that issued it.
    EXPECT_NE(first->port(), second->port());
    EXPECT_NE(first->state(), second->state());
    // One's state on the other's path is refused.
    EXPECT_EQ(browse(redirect(*second, "code=c&state=" + first->state())).status, "400");

    // The window closed: the listener goes at once.
    second->end();
    EXPECT_EQ(listening(second->port()), "");
    EXPECT_EQ(browse(redirect(*second, "code=c&state=" + second->state())).status, "000");

    // The first still completes on its own path.
    EXPECT_EQ(browse(redirect(*first, "code=c&state=" + first->state())).status, "200");
    ASSERT_TRUE(pump_until([&] { return !first_seen.sent.empty(); }));
    EXPECT_EQ(first_seen.sent[0]->uri->query, "refresh_token=r1");
    // The ended sign-in reports nothing, neither a namespace nor a failure.
    EXPECT_TRUE(second_seen.sent.empty());
    EXPECT_TRUE(second_seen.failures.empty());
}

TEST_F(GcpSignIn, UserInfoOncePerAccountWithABearerHeaderAndOnlyHttpsPictures) {
    settings.userinfo_endpoint = cloud.base() + "/cloudprint/userinfo";
    struct row {
        const char* name;
        std::string picture;
        bool fetched;
    };
    // Only the https picture on the origin is fetched. Plain http on the same port, a file URL and
    // an empty picture each leave the userinfo request as the only one made.
    const row rows[] = {
        {"https picture", cloud.base() + "/cloudprint/picture", true},
        {"plain http picture", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/cloudprint/picture",
         false},
        {"file picture", "file:///etc/passwd", false},
        {"no picture", "", false},
    };
    // Every row asks with a new oid (11, 12, 13, 14).
    std::int64_t oid = 10;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The requests are cleared so that seen[0] is this row's userinfo request.
        tavrel_test::cloud().seen.clear();
        const std::string reply = R"({"name":"Ann","picture":")" + r.picture + R"("})";
        tavrel_test::cloud().routes["/cloudprint/userinfo"] = tavrel_test::json_route(200, reply);
        tavrel_test::cloud().routes["/cloudprint/picture"] = tavrel_test::json_route(200, "{}");
        tavrel::ui::gcp_userinfo asker(settings);
        std::vector<std::string> bodies;
        ++oid;
        // The first request for an oid returns true. The repeat returns false before any reply has
        // arrived, and its callback never adds a body.
        ASSERT_TRUE(asker.request(oid, "at-&1", [&](const std::string& body) { bodies.push_back(body); }));
        // Recorded before the reply: a second announcement asks nothing.
        EXPECT_FALSE(asker.request(oid, "at-&1", [&](const std::string& body) { bodies.push_back(body); }));
        ASSERT_TRUE(pump_until([&] { return bodies.size() == 1; }));
        // The picture is fetched after the userinfo reply, so the test waits for that second
        // request separately.
        if (r.fetched) {
            ASSERT_TRUE(pump_until([&] { return tavrel_test::cloud().seen.size() == 2; }));
        }
        EXPECT_EQ(bodies[0], reply);
        ASSERT_NE(asker.info(oid), nullptr);
        EXPECT_EQ(const_cast<rivlet::json::value*>(asker.info(oid))->operator[]("name")->as_string(), "Ann");
        ASSERT_GE(tavrel_test::cloud().seen.size(), 1u);
        // The userinfo request comes first, ahead of any picture fetch.
        const auto& asked = tavrel_test::cloud().seen[0];
        EXPECT_EQ(asked.method, "GET");
        EXPECT_EQ(asked.query, "alt=json");
        // The access token goes into the Bearer header as it is; its '&' is not escaped.
        EXPECT_EQ(asked.header("Authorization"), "Bearer at-&1");
        // The count is 2 with an https picture and 1 otherwise.
        EXPECT_EQ(tavrel_test::cloud().seen.size(), r.fetched ? 2u : 1u);
    }
}

// The provider's authorization page: a button over the whole view that redirects with a code and the
// state it was given, and a cookie that a later sign-in must not send back.
void serve_cookie_authorization_page() {
    tavrel_test::cloud().routes["/cloudprint/auth"] =
        [](const rivlet::smart_ref<rivlet::http::request>& r,
           const rivlet::http::connection::respond_function& respond) {
            // The button's target is built from the redirect_uri and state in the authorization
            // URL, so the click returns exactly what the sign-in sent out, with a code that
            // decodes to "4/w".
            auto parameters = r->uri->query_parameters();
            const std::string target =
                parameters["redirect_uri"] + "?code=4%2Fw&state=" + parameters["state"];
            // The button fills the view, so a click anywhere in the browser, its centre included,
            // presses it.
            const std::string body = "<!DOCTYPE html><html><body style='margin:0'><button id='allow' "
                                     "style='position:fixed;left:0;top:0;"
                                     "width:100%;height:100%' onclick=\"location.href='" +
                                     target + "'\">Allow</button></body></html>";
            // Every answer sets the sid cookie. The second round checks that its request arrived
            // without a Cookie header.
            respond(tavrel_test::answer(200, body,
                                        {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=first; Path=/"}}),
                    false);
        };
}

TEST_F(GcpSignIn, WindowSignsInThroughTheProvidersButtonWithoutEarlierCookies) {
    // The authorization page now comes from the test origin, so the embedded browser really loads
    // it.
    settings.authorization_endpoint = cloud.base() + "/cloudprint/auth";
    tavrel_test::cloud().routes["/o/oauth2/token"] =
        tavrel_test::json_route(200, R"({"refresh_token":"r-w"})");
    serve_cookie_authorization_page();
    // The browser's sandbox would keep its page process from the test's own X server, which only
    // listens in the test's network namespace.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // The embedded browser trusts the test authority for the origin.
    GTlsCertificate* certificate = g_tls_certificate_new_from_file((folder / "ca.pem").c_str(), nullptr);
    // This is the authority file the origin wrote into the fixture's folder.
    ASSERT_NE(certificate, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate,
                                                      "127.0.0.1");
    g_object_unref(certificate);

    // The frame is the window's parent and is kept across all the rounds. It is destroyed only at
    // the end.
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Sign-in host");
    frame->SetClientSize(300, 200);
    ASSERT_TRUE(tavrel_test::activate(frame));
    // Two rounds: the second proves that the cookie set in the first is not sent again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tavrel_test::cloud().seen.clear();
        record seen;
        CGCPDlg* window = CGCPDlg::Start(frame, settings, seen.hooks());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->GetTitle(), "Add Google Cloud Print Account");
        ASSERT_NE(window->Browser(), nullptr);
        EXPECT_EQ(window->Browser()->GetId(), CGCPDlg::browser_id);
        // The sign-in is kept so that its state and port can still be checked after the click
        // completes it.
        const auto sign_in = window->SignIn();
        // The test waits until the origin has seen the page request and the browser has stopped
        // loading, so that the button exists before the click.
        ASSERT_TRUE(pump_until(
            [&] { return !tavrel_test::cloud().seen.empty() && !window->Browser()->IsBusy(); }, 60000));
        ASSERT_TRUE(tavrel_test::activate(window));
        ASSERT_FALSE(tavrel_test::cloud().seen.empty());
        EXPECT_EQ(tavrel_test::cloud().seen[0].path, "/cloudprint/auth");
        // Every sign-in starts without the cookies of the one before.
        EXPECT_EQ(tavrel_test::cloud().seen[0].header("Cookie"), "");
        const wxRect place = tavrel_test::screen_rect(window->Browser());
        ASSERT_TRUE(tavrel_test::ui_display()->click(place.x + place.width / 2, place.y + place.height / 2));
        // The click drives the redirect and then the token exchange, so the test turns the loop
        // until the hooks report an outcome.
        ASSERT_TRUE(pump_until([&] { return !seen.sent.empty() || !seen.failures.empty(); }, 60000));
        EXPECT_TRUE(seen.failures.empty());
        ASSERT_EQ(seen.sent.size(), 1u);
        EXPECT_EQ(seen.sent[0]->uri->query, "refresh_token=r-w");
        // Completing through the window also stops the sign-in and closes its port.
        EXPECT_FALSE(sign_in->running());
        EXPECT_EQ(listening(sign_in->port()), "");
        // Pending events are settled so that nothing from this round runs during the next one.
        tavrel_test::settle();
    }

    // Closing the window with its close box hides it and ends the sign-in.
    record seen;
    CGCPDlg* window = CGCPDlg::Start(frame, settings, seen.hooks());
    ASSERT_NE(window, nullptr);
    const auto sign_in = window->SignIn();
    EXPECT_EQ(listening(sign_in->port()), "127.0.0.1:" + std::to_string(sign_in->port()) + "\n");
    // Close only hides the window; it is destroyed explicitly below.
    window->Close();
    EXPECT_FALSE(window->IsShown());
    EXPECT_FALSE(sign_in->running());
    EXPECT_EQ(listening(sign_in->port()), "");
    window->Destroy();
    frame->Destroy();
    tavrel_test::settle();
}

TEST_F(GcpSignIn, TheMostDetailedLogHoldsNoCodeTokenOrSecret) {
    const std::string token = "1//SeCrEtRefresh";
    // The code, access token and refresh token use unusual mixed case, so that finding them in the
    // log cannot be a coincidence.
    tavrel_test::cloud().routes["/o/oauth2/token"] =
        tavrel_test::json_route(200, R"({"access_token":"AcCeSs","refresh_token":")" + token + R"("})");
    settings.userinfo_endpoint = cloud.base() + "/cloudprint/userinfo";
    // The userinfo endpoint answers 500, so the userinfo error path also writes to the log.
    tavrel_test::cloud().routes["/cloudprint/userinfo"] = tavrel_test::json_route(500, "{}");
    const std::string log_file = folder / "log";
    // Standard error is saved and then pointed at the file, so anything written to fd 2 lands
    // there. The check for the "accepted connection" line proves that the log really went to the
    // file.
    const int saved = ::dup(2);
    const int file = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    // The level and standard error are restored before any ASSERT below. A failing assertion then
    // neither leaves level 20 set nor prints into the log file.
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(20);
    record seen;
    const auto sign_in = gcp_sign_in::start(settings, seen.hooks());
    ASSERT_TRUE(sign_in);
    const std::string state = sign_in->state();
    // A wrong path with the code and a redirect that reaches the token endpoint.
    browse("http://127.0.0.1:" + std::to_string(sign_in->port()) + "/nowhere?code=CoDeXyZ&state=" + state);
    browse(redirect(*sign_in, "code=CoDeXyZ&state=" + state));
    // The results are kept and asserted only after the log has been restored.
    const bool sent = pump_until([&] { return !seen.sent.empty(); });
    tavrel::ui::gcp_userinfo asker(settings);
    asker.request(1, "AcCeSs", nullptr);
    // Two requests means the token exchange and the userinfo call have both reached the origin.
    const bool asked = pump_until([&] { return tavrel_test::cloud().seen.size() == 2; });
    rivlet::log::set_level(level);
    ::dup2(saved, 2);
    ::close(saved);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(asked);
    const std::string text = read_file(log_file);
    EXPECT_NE(text.find("accepted connection on port"), std::string::npos) << "the log was captured";
    // The client secret is looked for both raw and form-encoded, since the token body carries it
    // encoded.
    for (const std::string& secret : {std::string("CoDeXyZ"), state, token, std::string("AcCeSs"),
                                      std::string("se&cr=et"), std::string("se%26cr%3Det")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

// The token is put raw into a URI query, so only characters that read back unchanged are accepted.
// '&', '#', '=', '%', blanks, tabs and UTF-8 are refused, as are the empty token and a
// 4097-character token.
TEST(GcpSignInToken, OnlyTokensThatReadBackWholeAreTaken) {
    for (const char* good : {"1//0gAbC-_.~+/x", "r", "ya29.a0Af"})
        EXPECT_TRUE(gcp_sign_in::is_usable_refresh_token(good)) << good;
    for (const std::string& bad :
         {std::string(), std::string("a&b"), std::string("a#b"), std::string("a=b"), std::string("a%20b"),
          std::string("a b"), std::string("a\tb"), std::string("caf\xc3\xa9"), std::string(4097, 'x')})
        EXPECT_FALSE(gcp_sign_in::is_usable_refresh_token(bad)) << bad;
}

} // namespace
