// The OAuth token state: the expiry check, the refresh-token grant over the HTTP client, and the
// waiters that share one refresh.
#include "Rivlet/RVOAuth.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace rivlet {

namespace {

// Token times are counted in 100-nanosecond ticks, ten million to the second.
constexpr std::int64_t ticks_per_second = 10000000;

// Placeholders until the application sets its registered identity.
struct client_identity {
    // Guards both strings: every read and write of the identity holds it.
    std::mutex lock;
    std::string identifier = "tavrel-cloud-print-connector";
    std::string secret = "tavrel-cloud-print-connector-secret";
};

// Allocated on first use and never freed, so the identity stays reachable up to the end of the
// process.
client_identity& identity() {
    static client_identity* the_identity = new client_identity();
    return *the_identity;
}

// The member names of an answer for the log: its values may hold tokens.
std::string shape_of(const json::value& answer) {
    // Only names are listed. If max_logged_names were 2, members a, b and c would give "members
    // [a, b, ...]"; the joined text is then cut to max_logged_text characters.
    const json::object_map* members = answer.members();
    if (members == nullptr)
        return "not an object";
    std::string names;
    std::size_t listed = 0;
    for (const auto& member : *members) {
        if (listed++ == oauth::max_logged_names) {
            names += ", ...";
            break;
        }
        names += (names.empty() ? "" : ", ") + member.first;
    }
    if (names.size() > oauth::max_logged_text)
        names = names.substr(0, oauth::max_logged_text) + "...";
    return "members [" + names + "]";
}

} // namespace

// A non-empty waiters queue means a refresh is in flight. The oauth object owns this state, and
// the refresh handler holds it only weakly.
struct oauth::state {
    std::deque<callback> waiters;
    std::string client_identifier;
    std::string client_secret;
    std::string endpoint;
    oauth::token token;

    void refresh(const std::weak_ptr<state>& self);
    void reply(const smart_ref<http::response>& answer);
};

// An expiry one second in the past makes the first access_token call refresh.
oauth::oauth(const std::string& endpoint, const std::string& refresh_token)
    : oauth(endpoint, refresh_token, std::string(), now() - ticks_per_second) {}

oauth::oauth(const std::string& endpoint, const std::string& refresh_token, const std::string& access_token,
             std::int64_t expiry)
    : m_state(std::make_shared<state>()) {
    // The client identity is copied here, so a later set_client_identity call reaches only objects
    // built after it.
    m_state->client_identifier = client_identifier();
    m_state->client_secret = client_secret();
    m_state->endpoint = endpoint;
    m_state->token.expiry = expiry;
    m_state->token.access_token = access_token;
    m_state->token.refresh_token = refresh_token;
}

oauth::~oauth() = default;

const oauth::token& oauth::current() const {
    return m_state->token;
}

const std::string& oauth::endpoint() const {
    return m_state->endpoint;
}

void oauth::set_client_identity(const std::string& identifier, const std::string& secret) {
    std::lock_guard<std::mutex> hold(identity().lock);
    identity().identifier = identifier;
    identity().secret = secret;
}

std::string oauth::client_identifier() {
    std::lock_guard<std::mutex> hold(identity().lock);
    return identity().identifier;
}

std::string oauth::client_secret() {
    std::lock_guard<std::mutex> hold(identity().lock);
    return identity().secret;
}

std::int64_t oauth::now() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, ticks_per_second>>;
    // For example, 90 seconds after the clock's epoch reads as 900,000,000.
    return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void oauth::access_token(callback done) {
    // A token is served while its expiry is not before now. The second argument of done is false
    // here and true for answers that come from a refresh.
    if (m_state->token.expiry >= now()) {
        done(0, false, m_state->token);
        return;
    }
    m_state->waiters.push_back(std::move(done));
    // Only the first waiter starts a refresh; later callers queue and are answered by that same
    // reply.
    if (m_state->waiters.size() == 1)
        m_state->refresh(m_state);
}

void oauth::state::refresh(const std::weak_ptr<state>& self) {
    const auto grant = make_ref<http::request>(static_cast<std::int32_t>(http::method::post), 1, 1,
                                               make_ref<rivlet::uri>(endpoint));
    grant->set_header("Content-Type", "application/x-www-form-urlencoded");
    // Form values are escaped: a "&" or "+" in a token must reach the endpoint unchanged.
    const std::string body =
        "client_id=" + uri::escape(client_identifier) + "&client_secret=" + uri::escape(client_secret) +
        "&refresh_token=" + uri::escape(token.refresh_token) + "&grant_type=refresh_token";
    grant->write(body.data(), body.size());
    grant->set_response_handler([self](const smart_ref<http::response>& answer) {
        // The owner may be gone by now; then there is nothing left to update or to call.
        if (const std::shared_ptr<state> alive = self.lock())
            alive->reply(answer);
    });
    http::client::really_send(grant);
}

void oauth::state::reply(const smart_ref<http::response>& answer) {
    // The expiry moves to now before anything else, so every failure path leaves the token expired
    // from the next tick on. Its earlier access token stays in place.
    token.expiry = oauth::now();
    status result = error::network_error;
    if (!answer) {
        RV_LOG(log::error, "no response from %s", endpoint.c_str());
    } else if (answer->status != 200) {
        RV_LOG(log::error, "http error trying to refresh access token: %d", static_cast<int>(answer->status));
    } else {
        const auto parsed = json::value::parse(answer->body);
        json::value* document = parsed ? parsed->get() : nullptr;
        if (document != nullptr && document->type() == json::object_type &&
            document->has_key("access_token") && (*document)["access_token"]->type() == json::string_type) {
            token.access_token = (*document)["access_token"]->as_string();
            std::int64_t lifetime = 0;
            // A missing or non-integer expires_in leaves a lifetime of 0. An integer is taken as
            // its low 32 bits, unsigned. With expires_in 3600, the expiry is now plus
            // 36,000,000,000 ticks.
            if (document->has_key("expires_in") && (*document)["expires_in"]->type() == json::integer_type)
                lifetime = static_cast<std::uint32_t>((*document)["expires_in"]->as_integer());
            token.expiry = oauth::now() + lifetime * ticks_per_second;
            // Only this path replaces the network_error default.
            result = 0;
        } else {
            RV_LOG(log::error, "bad json format: %s",
                   document != nullptr ? shape_of(*document).c_str() : "beyond the parser's bounds");
        }
    }
    // A waiter may ask again from its callback; that starts a refresh of its own rather than joining
    // the one that just ended.
    std::deque<callback> served;
    served.swap(waiters);
    // Each waiter receives this copy, so a refresh started from one callback cannot change what
    // the remaining waiters get. Waiters are served from the back, latest first.
    const oauth::token answered = token;
    while (!served.empty()) {
        const callback next = std::move(served.back());
        served.pop_back();
        next(result, true, answered);
    }
}

} // namespace rivlet
