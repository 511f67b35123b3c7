// The OAuth token state against a token endpoint of our own on loopback: valid tokens handed out at
// once, one refresh shared by every waiting caller, the form it posts, and the endpoint's failures.
#include "Rivlet/RVOAuth.h"

#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVURI.h"

#include "support/http_origin.h"
#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::oauth;
using rivlet::smart_ref;
using tavrel_test::origins;
namespace http = rivlet::http;

// Expiry values and oauth::now() count in these units, so adding 3600 * ticks_per_second gives a
// time one hour ahead; ten million per second makes each tick 100 nanoseconds.
constexpr std::int64_t ticks_per_second = 10000000;

// One answer to access_token as its callback saw it; order is the index of the request within ask,
// so tests can check in which order the waiters were answered.
struct call {
    int order;
    rivlet::status status;
    bool refreshed;
    oauth::token token;
};

// The form's fields, unescaped.
std::map<std::string, std::string> form_fields(const std::string& body) {
    // Splits on '&', then on the first '='. A pair without '=' is dropped, a repeated name keeps
    // its last value, and only the value is unescaped. For "a=1&b" the pairs are "a=1" and "b",
    // and only a is kept.
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // The <= lets the last pair be read: find returns npos there, min clamps it to size, and start
    // = size + 1 ends the loop. An empty body yields one empty pair, which is skipped.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string pair = body.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos)
            fields[pair.substr(0, equals)] = rivlet::uri::unescape(pair.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

// origins() is shared by every test, so SetUp and TearDown clear its routes. The client identity
// is set through a static call and so reaches every oauth state; it is saved when the fixture is
// built and restored in TearDown.
class OAuth : public ::testing::Test {
protected:
    void SetUp() override {
        rivlet::proxy::set_current(rivlet::proxy::none());
        origins().routes.clear();
        origins().seen.clear();
        // The /c-token path is the route that answer_with installs.
        endpoint = "http://127.0.0.1:" + std::to_string(server.port) + "/c-token";
    }
    void TearDown() override {
        origins().routes.clear();
        oauth::set_client_identity(saved_identifier, saved_secret);
        tavrel_test::drain();
    }

    void answer_with(std::uint16_t status, const std::string& body) {
        // status and body are captured by value, so the route stays usable after answer_with
        // returns; every request to it gets the same JSON answer.
        origins().routes["/c-token"] = [status, body](const auto&, const auto& respond) {
            respond(tavrel_test::answer(status, body, {{"Content-Type", "application/json"}}), false);
        };
    }

    // Asks count times in a row, then runs the loop until every call was answered.
    std::vector<call> ask(oauth& state, int count) {
        // This is a shared_ptr, so a callback that arrives after a timed-out wait still appends to
        // a live vector.
        auto calls = std::make_shared<std::vector<call>>();
        for (int i = 0; i < count; ++i)
            state.access_token([calls, i](rivlet::status status, bool refreshed, const oauth::token& token) {
                calls->push_back({i, status, refreshed, token});
            });
        // If the wait fails, it is recorded, and the answers received so far are still returned; a
        // later size check then reports the shortfall.
        EXPECT_TRUE(
            tavrel_test::run_until([calls, count] { return static_cast<int>(calls->size()) == count; }));
        return *calls;
    }

    tavrel_test::origin server{"127.0.0.1", false};
    std::string endpoint;
    // These are read before any test changes them, so TearDown can put the process-wide identity
    // back.
    const std::string saved_identifier = oauth::client_identifier();
    const std::string saved_secret = oauth::client_secret();
};

TEST_F(OAuth, AValidTokenIsHandedOutWithoutARequest) {
    // The expiry is an hour ahead, so the token is handed out with refreshed false and the origin
    // never sees a request.
    oauth state(endpoint, "refresh", "access", oauth::now() + 3600 * ticks_per_second);
    const std::vector<call> calls = ask(state, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_FALSE(calls[0].refreshed);
    EXPECT_EQ(calls[0].token.access_token, "access");
    EXPECT_TRUE(origins().seen.empty());
}

TEST_F(OAuth, OneRefreshServesEveryWaiterNewestFirst) {
    answer_with(200, R"({"access_token":"fresh","expires_in":3600,"refresh_token":"ignored"})");
    // A refresh token and identity with characters that mean something in a form.
    oauth::set_client_identity("id&more", "secret+plus");
    // No access token or expiry is given, so current() starts expired and the first ask must
    // refresh.
    oauth state(endpoint, "a&b+c=d%e");
    EXPECT_LT(state.current().expiry, oauth::now());
    // before and after bracket the refresh, so the stored expiry must be 3600 s past some time
    // between them.
    const std::int64_t before = oauth::now();
    const std::vector<call> calls = ask(state, 3);
    const std::int64_t after = oauth::now();

    ASSERT_EQ(origins().seen.size(), 1u) << "one request for three callers";
    const tavrel_test::seen_request& grant = origins().seen[0];
    EXPECT_EQ(grant.method, "POST");
    EXPECT_EQ(grant.header("Content-Type"), "application/x-www-form-urlencoded");
    const auto fields = form_fields(grant.body);
    // Exactly four fields. Had &, + or = gone unescaped, "client_id=id&more" would have split into
    // "client_id=id" and "more", and the values compared below would differ.
    EXPECT_EQ(fields.size(), 4u) << grant.body;
    EXPECT_EQ(fields.at("client_id"), "id&more");
    EXPECT_EQ(fields.at("client_secret"), "secret+plus");
    EXPECT_EQ(fields.at("refresh_token"), "a&b+c=d%e");
    EXPECT_EQ(fields.at("grant_type"), "refresh_token");

    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // All three waiters queued before the loop ran. They are answered newest first, so
        // calls[0] holds order 2 and calls[2] holds order 0.
        EXPECT_EQ(calls[i].order, 2 - static_cast<int>(i)) << "newest first";
        EXPECT_EQ(calls[i].status, 0);
        EXPECT_TRUE(calls[i].refreshed);
        EXPECT_EQ(calls[i].token.access_token, "fresh");
    }
    // The refresh_token in the answer ("ignored") does not replace the one the state was built
    // with.
    EXPECT_EQ(state.current().refresh_token, "a&b+c=d%e");
    EXPECT_GE(state.current().expiry, before + 3600 * ticks_per_second);
    EXPECT_LE(state.current().expiry, after + 3600 * ticks_per_second);

    // Now valid: no second request.
    const std::vector<call> again = ask(state, 1);
    EXPECT_FALSE(again[0].refreshed);
    EXPECT_EQ(origins().seen.size(), 1u);
}

TEST_F(OAuth, AnAnswerWithoutLifetimeExpiresAtOnce) {
    answer_with(200, R"({"access_token":"short"})");
    oauth state(endpoint, "refresh");
    EXPECT_EQ(ask(state, 1)[0].token.access_token, "short");
    // Without expires_in, the new token is already expired, so the next ask posts a second
    // request.
    EXPECT_LE(state.current().expiry, oauth::now());
    ask(state, 1);
    EXPECT_EQ(origins().seen.size(), 2u) << "the next call refreshes again";
}

TEST_F(OAuth, EndpointFailuresReachEveryWaiterAndKeepTheOldText) {
    const struct {
        const char* name;
        std::uint16_t status;
        const char* body;
        const char* logged;
    } cases[] = {
        {"refused", 401, R"({"error":"invalid_grant"})", "http error trying to refresh access token: 401"},
        {"not JSON", 200, "<html>TOPSECRET</html>", "bad json format"},
        {"no access token", 200, R"({"token":"TOPSECRET","expires_in":60})",
         "bad json format: members [expires_in, token]"},
        {"access token not a string", 200, R"({"access_token":7})", "bad json format"},
    };
    for (const auto& c : cases) {
        origins().seen.clear();
        answer_with(c.status, c.body);
        // The expiry is one tick in the past, so every ask refreshes. A failure must leave "old"
        // as the token handed out.
        oauth state(endpoint, "refresh", "old", oauth::now() - 1);
        // Stderr is captured at error level only around the ask, then the previous level is
        // restored so later tests log as before.
        const int level = rivlet::get_log_level();
        rivlet::log::set_level(rivlet::log::error);
        ::testing::internal::CaptureStderr();
        const std::vector<call> calls = ask(state, 2);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        rivlet::log::set_level(level);
        ASSERT_EQ(calls.size(), 2u) << c.name;
        for (const call& each : calls) {
            EXPECT_EQ(each.status, rivlet::error::network_error) << c.name;
            EXPECT_TRUE(each.refreshed) << c.name;
            EXPECT_EQ(each.token.access_token, "old") << c.name;
        }
        EXPECT_EQ(origins().seen.size(), 1u) << c.name;
        // The expiry stays in the past after a failure, so the next ask tries the endpoint again.
        EXPECT_LE(state.current().expiry, oauth::now()) << c.name;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
        // The answer's body never reaches the log, even when the message lists the JSON members it
        // found.
        EXPECT_EQ(logged.find("TOPSECRET"), std::string::npos)
            << c.name << ": the answer's text is not logged";
    }

    // Nobody listens at the endpoint.
    oauth unreachable("http://127.0.0.1:" + std::to_string(tavrel_test::free_port()) + "/c-token", "refresh");
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::error);
    ::testing::internal::CaptureStderr();
    // free_port gives a port with no listener, so the request gets no answer, and the log names
    // the URL.
    const std::vector<call> calls = ask(unreachable, 1);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(level);
    EXPECT_EQ(calls[0].status, rivlet::error::network_error);
    EXPECT_NE(logged.find("no response from http://127.0.0.1:"), std::string::npos) << logged;
}

TEST_F(OAuth, ACallerAskingAgainFromItsCallbackStartsANewRefresh) {
    answer_with(200, R"({"access_token":"again"})"); // expires at once
    oauth state(endpoint, "refresh");
    int answered = 0;
    // repeat asks again from inside its own callback. Three requests are expected, so a call made
    // while a refresh is being delivered starts a new refresh rather than joining the finished
    // one.
    std::function<void(rivlet::status, bool, const oauth::token&)> repeat;
    repeat = [&](rivlet::status, bool, const oauth::token&) {
        if (++answered < 3)
            state.access_token(repeat);
    };
    state.access_token(repeat);
    EXPECT_TRUE(tavrel_test::run_until([&] { return answered == 3; }));
    EXPECT_EQ(origins().seen.size(), 3u);
}

TEST_F(OAuth, ARefreshEndingAfterItsOwnerIsGoneTouchesNothing) {
    // The route keeps the responder instead of answering, so the refresh is still pending when
    // state is destroyed.
    auto pending = std::make_shared<http::connection::respond_function>();
    origins().routes["/c-token"] = [pending](const auto&, const auto& respond) { *pending = respond; };
    bool called = false;
    {
        oauth state(endpoint, "refresh");
        state.access_token([&called](rivlet::status, bool, const oauth::token&) { called = true; });
        // Waits until the request reached the origin before state leaves the block.
        ASSERT_TRUE(tavrel_test::run_until([pending] { return static_cast<bool>(*pending); }));
    }
    (*pending)(tavrel_test::answer(200, R"({"access_token":"late","expires_in":60})"), false);
    *pending = nullptr;
    // The predicate never holds, so the loop runs until run_until gives up, which gives a late
    // delivery every chance to reach the callback.
    tavrel_test::run_until([] { return false; }, 200);
    EXPECT_FALSE(called);
}

} // namespace
