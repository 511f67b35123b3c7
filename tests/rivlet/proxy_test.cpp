// Tests of the proxy setting: its JSON form, comparison, credentials, which targets go direct, and
// the current proxy with its observers.
#include "Rivlet/RVProxy.h"

#include "Rivlet/RVCodec.h"
#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::proxy;
using rivlet::smart_ref;
using rivlet::json::value;

smart_ref<proxy> proxy_from(const std::string& text) {
    return make_ref<proxy>(**value::parse(text));
}

std::string json_of(const proxy& setting) {
    return setting.as_json()->to_string();
}

// Each test starts and ends with no proxy, whatever ran before in the same process.
class CurrentProxy : public ::testing::Test {
protected:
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
    for (const auto& c : cases) {
        const smart_ref<proxy> setting = proxy_from(c.read);
        EXPECT_EQ(json_of(*setting), c.written) << c.read;
        EXPECT_TRUE(setting->attributes.empty()) << c.read;
        // What is written reads back the same.
        EXPECT_EQ(json_of(*proxy_from(c.written)), c.written) << c.read;
    }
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
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_from(c.a)->equals(proxy_from(c.b)), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(proxy_from(c.b)->equals(proxy_from(c.a)), c.equal) << c.a << " " << c.b;
    }
    EXPECT_FALSE(proxy_from("{}")->equals(smart_ref<proxy>()));
    EXPECT_FALSE(proxy_from("{}")->equals(*rivlet::json::make_object()));
}

TEST(Proxy, KindAndCredentials) {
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
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], R"({"authorization":"a","bypass":["x"],"uri":"http:\/\/p:1"})");
    EXPECT_EQ(heard[1], R"({"authorization":"b","uri":"http:\/\/p:1"})");

    // Null stands for none.
    proxy::set_current(nullptr);
    EXPECT_EQ(proxy::current(), proxy::none());
    EXPECT_EQ(heard.size(), 3u);

    // Releasing the cookie ends exactly that observer.
    std::shared_ptr<rivlet::cookie> other;
    proxy::add_observer(&other, [&heard_for_life](const smart_ref<proxy>& next) {
        heard_for_life.push_back(json_of(*next));
    });
    registration.reset();
    proxy::set_current(first);
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard_for_life.size(), 1u);
    other.reset();
}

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

} // namespace
