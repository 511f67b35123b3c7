// The sign-in's listener on 127.0.0.1, the redirect that must carry the sign-in's random state on its
// exact path, the token exchange with a form-encoded body and the namespace made of the refresh token.
// No code, token or secret is written to the log.
#include "ui/gcp_sign_in.h"

#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <map>
#include <set>

namespace tavrel::ui {

namespace http = rivlet::http;
using rivlet::make_ref;
using rivlet::smart_ref;

namespace {

// The 16 random bytes become the 32 hex characters of the state.
constexpr std::size_t state_bytes = 16;

// The live sign-ins by path. Every binding dispatches through it by the exact path: path patterns
// match substrings, so the binding of "/123" also sees "/1234".
std::map<std::string, std::weak_ptr<gcp_sign_in>>& live() {
    // The map holds weak pointers, so a registration never keeps a finished sign-in alive. The
    // entry may outlive its owner, and lock() then yields null.
    static std::map<std::string, std::weak_ptr<gcp_sign_in>> sign_ins;
    return sign_ins;
}

smart_ref<http::response> page(std::uint16_t status, const std::string& body) {
    auto made = make_ref<http::response>(1, 1, status, false);
    made->set_header("Content-Type", "text/html; charset=utf-8");
    // no-store keeps the browser from caching the redirect's answer.
    made->set_header("Cache-Control", "no-store");
    made->set_header("Content-Length", static_cast<std::int64_t>(body.size()));
    made->write(body.data(), body.size());
    return made;
}

// The lookup is by the exact path. A path with no live, running sign-in gets 404, and a wrong or
// missing state gets 400. The browser gets exactly one answer in every case.
int dispatch(const smart_ref<http::request>& incoming, const http::connection::respond_function& respond) {
    const std::string path = incoming->uri ? incoming->uri->path : std::string();
    const auto found = live().find(path);
    const std::shared_ptr<gcp_sign_in> owner = found == live().end() ? nullptr : found->second.lock();
    if (!owner || !owner->running()) {
        respond(page(404, "<!DOCTYPE html><p>Not found.</p>"), true);
        return 0;
    }
    if (!owner->is_own_redirect(incoming)) {
        respond(page(400, "<!DOCTYPE html><p>Bad request.</p>"), true);
        return 0;
    }
    // The browser hears first: what follows may show a message box that waits for the user. The
    // answer drops the server's hold on the request.
    const smart_ref<http::request> redirect = incoming;
    // true is passed on all three answers, like the error pages.
    respond(page(200, gcp_sign_in::closing_page), true);
    owner->take_redirect(redirect);
    return 0;
}

void bind_path(const std::string& path) {
    // A binding is made once per path and is never removed. A later sign-in that gets the same
    // port reuses it, and live() sends the request to the current owner.
    static std::set<std::string> bound;
    if (bound.insert(path).second)
        http::server::bind(http::method::get, path, "*", &dispatch);
}

std::string random_state() {
    unsigned char bytes[state_bytes] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may fill fewer bytes than asked, so the loop continues. An error or a zero
        // return gives an empty state, which listen treats as failure.
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0)
            return std::string();
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        // The high nibble comes first: byte 0xA7 becomes "a7".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string host_of(const std::string& text) {
    rivlet::uri parsed;
    // Text that does not parse is returned whole as the host.
    return parsed.parse(text) ? parsed.host : text;
}

} // namespace

gcp_sign_in::gcp_sign_in(const gcp_sign_in_settings& configured, hooks calls)
    : m_settings(configured), m_hooks(std::move(calls)) {}

gcp_sign_in::~gcp_sign_in() {
    end();
}

std::shared_ptr<gcp_sign_in> gcp_sign_in::start(const gcp_sign_in_settings& configured, hooks calls) {
    // make_shared is needed because accept_next and the reply handlers use weak_from_this and
    // shared_from_this.
    auto made = std::make_shared<gcp_sign_in>(configured, std::move(calls));
    if (!made->listen()) {
        if (made->m_hooks.fail)
            made->m_hooks.fail("Internal error prevented this operation from completing successfully");
        return nullptr;
    }
    // The path exists only after listen, and registration and binding come before the browser is
    // opened. That way the redirect finds its sign-in as soon as it can arrive.
    live()[made->m_path] = made;
    bind_path(made->m_path);
    made->accept_next();
    if (made->m_hooks.open)
        made->m_hooks.open(made->authorization_url());
    return made;
}

bool gcp_sign_in::listen() {
    m_state = random_state();
    if (m_state.empty())
        return false;
    // Only this computer's browser may reach the redirect.
    m_listener = make_ref<rivlet::ip::tcp::acceptor>(
        make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
    if (!m_listener->is_open() || !m_listener->bound_endpoint())
        return false;
    // Port 0 let the system choose. A chosen port of 51234 gives the path "/51234".
    m_port = static_cast<rivlet::ip::endpoint*>(m_listener->bound_endpoint().get())->port;
    m_path = "/" + std::to_string(m_port);
    m_running = true;
    return true;
}

void gcp_sign_in::accept_next() {
    std::weak_ptr<gcp_sign_in> weak = weak_from_this();
    // The callback holds only a weak pointer, so a pending accept does not keep the sign-in alive.
    // After end() it returns without accepting again.
    m_listener->accept(0, [weak](rivlet::status status, smart_ref<rivlet::socket> accepted,
                                 const unsigned char*, unsigned long long) {
        const auto self = weak.lock();
        if (!self || !self->m_running)
            return;
        if (status == 0 && accepted) {
            RV_LOG(rivlet::log::info, "accepted connection on port %d from embedded browser", self->m_port);
            http::server::make_connection()->run(accepted);
        }
        // Until the redirect with the state arrives, every connection is heard: one silent or foreign
        // connection cannot stall the sign-in.
        if (self->m_running && self->m_listener->is_open())
            self->accept_next();
    });
}

void gcp_sign_in::end() {
    if (!m_running)
        return;
    m_running = false;
    if (m_listener)
        m_listener->close();
    const auto found = live().find(m_path);
    // The entry is erased only when it is this sign-in's or has expired. A newer sign-in
    // registered on the same path stays reachable.
    if (found != live().end() && (found->second.expired() || found->second.lock().get() == this))
        live().erase(found);
}

std::string gcp_sign_in::redirect_uri() const {
    // The host is "localhost" while the listener is bound to 127.0.0.1. The same string goes into
    // the authorization URL and the token exchange.
    return "http://localhost:" + std::to_string(m_port) + m_path;
}

std::string gcp_sign_in::authorization_url() const {
    const std::string& scopes = m_settings.scope_base;
    // Each scope is scope_base plus a name, joined with '+'. For example, base B gives
    // "BgoogletalkB+cloudprintB+userinfo.profile"-style sequences, with B repeated before each
    // name.
    return m_settings.authorization_endpoint +
           "?response_type=code&client_id=" + rivlet::uri::escape(m_settings.client_identifier) +
           "&access_type=offline&approval_prompt=force&scope=" + scopes + "googletalk+" + scopes +
           "cloudprint+" + scopes + "userinfo.profile&redirect_uri=" + redirect_uri() + "&state=" + m_state;
}

bool gcp_sign_in::is_own_redirect(const smart_ref<http::request>& incoming) const {
    if (!m_running || !incoming->uri)
        return false;
    const auto parameters = incoming->uri->query_parameters();
    const auto state = parameters.find("state");
    // The state is compared after unescaping, so a percent-encoded copy of the state also matches.
    return state != parameters.end() && rivlet::uri::unescape(state->second) == m_state;
}

void gcp_sign_in::take_redirect(const smart_ref<http::request>& incoming) {
    if (!is_own_redirect(incoming))
        return;
    const auto parameters = incoming->uri->query_parameters();
    const auto code = parameters.find("code");
    const std::string decoded =
        code == parameters.end() ? std::string() : rivlet::uri::unescape(code->second);
    // This sign-in's one redirect: nothing more is heard on its port.
    const auto keep = shared_from_this();
    end();
    if (m_hooks.close)
        m_hooks.close();
    // close runs before fail, so a redirect without a code still closes the window before the
    // message.
    if (decoded.empty()) {
        if (m_hooks.fail)
            m_hooks.fail("An internal error prevented this operation from completing.");
        return;
    }
    exchange(decoded);
}

void gcp_sign_in::exchange(const std::string& code) {
    const auto target = make_ref<rivlet::uri>(m_settings.token_endpoint);
    const auto outgoing =
        make_ref<http::request>(static_cast<std::int32_t>(http::method::post), 1, 1, target);
    // Every value is escaped, so characters such as '&' inside the code or secret cannot add form
    // fields.
    const std::string body = "code=" + rivlet::uri::escape(code) +
                             "&client_id=" + rivlet::uri::escape(m_settings.client_identifier) +
                             "&client_secret=" + rivlet::uri::escape(m_settings.client_secret) +
                             "&redirect_uri=" + rivlet::uri::escape(redirect_uri()) +
                             "&grant_type=authorization_code";
    outgoing->set_header("Content-Type", "application/x-www-form-urlencoded");
    outgoing->set_header("Content-Length", static_cast<std::int64_t>(body.size()));
    outgoing->write(body.data(), body.size());
    // The reply finds the sign-in through the handler, which keeps it alive until then.
    const auto self = shared_from_this();
    outgoing->set_response_handler(
        [self](const smart_ref<http::response>& reply) { self->token_reply(reply); });
    http::client::really_send(outgoing);
}

bool gcp_sign_in::is_usable_refresh_token(const std::string& token) {
    if (token.empty() || token.size() > max_refresh_token_length)
        return false;
    for (unsigned char c : token) {
        // Printable ASCII without what would split or change the query it stands in.
        if (c <= 0x20 || c >= 0x7f || c == '&' || c == '#' || c == '=' || c == '%')
            return false;
    }
    return true;
}

std::string gcp_sign_in::token_host() const {
    return host_of(m_settings.token_endpoint);
}

void gcp_sign_in::token_reply(const smart_ref<http::response>& reply) {
    const auto fail = [this](const std::string& message) {
        if (m_hooks.fail)
            m_hooks.fail(message);
    };
    if (!reply) {
        // Every message names only the token endpoint's host, never the body, code or token.
        fail("No response from " + token_host());
        return;
    }
    if (reply->status != 200) {
        fail("Received a " + std::to_string(reply->status) + " error code from " + token_host());
        return;
    }
    rivlet::json::value parsed;
    parsed.load_from_string(reply->body);
    // A reply that lacks the key, or does not parse, gives an empty token, which the next check
    // rejects.
    const std::string token = parsed.has_key("refresh_token") ? parsed["refresh_token"]->as_string() : "";
    if (!is_usable_refresh_token(token)) {
        fail("Bad refresh token received from " + token_host());
        return;
    }
    const auto made = make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=" + token);
    made->enabled = true;
    if (m_hooks.first_services)
        made->selected_services = m_hooks.first_services();
    // enabled, the first services and dirty are all set before the namespace is handed to send.
    // Without a send hook, the new namespace is dropped.
    made->dirty = true;
    if (!m_hooks.send)
        return;
    const auto self = shared_from_this();
    // The captured self keeps the sign-in alive until done runs. Only a nonzero status reaches
    // fail, with the status number in the message.
    m_hooks.send(made, [self](int status) {
        if (status != 0 && self->m_hooks.fail)
            self->m_hooks.fail("An internal error prevented this operation from completing (" +
                               std::to_string(status) + ")");
    });
}

} // namespace tavrel::ui
