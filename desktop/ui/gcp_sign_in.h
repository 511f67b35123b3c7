// One Cloud Print sign-in: the loopback listener the provider redirects the embedded browser to, the
// check of the redirect's state, the token exchange and the new namespace that carries the refresh
// token. The window and the service are reached through hooks, so the flow runs without either.
#pragma once

#include "ui/gcp_sign_in_settings.h"

#include "RUDaziziz.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVSocket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tavrel::ui {

class gcp_sign_in : public std::enable_shared_from_this<gcp_sign_in> {
public:
    struct hooks {
        // Shows the provider's page at the URL.
        std::function<void(const std::string& url)> open;
        // The redirect came: the window goes.
        std::function<void()> close;
        // An error message for the user.
        std::function<void(const std::string& message)> fail;
        // Sends the new namespace to the service; done gets its status.
        std::function<void(const rivlet::smart_ref<tavrel::nomspace>&, std::function<void(int)> done)> send;
        // The services the new namespace starts with.
        std::function<std::set<std::int64_t>()> first_services;
    };

    // The longest refresh token taken into a namespace.
    static constexpr std::size_t max_refresh_token_length = 4096;
    static constexpr const char* closing_page =
        "<!DOCTYPE html><html><head><title>Tavrel</title></head><body><p>You can close this window.</p>"
        "</body></html>";

    // Listens, registers the redirect and opens the page. Null (after fail) when no listener could be
    // made.
    static std::shared_ptr<gcp_sign_in> start(const gcp_sign_in_settings& configured, hooks calls);

    gcp_sign_in(const gcp_sign_in_settings& configured, hooks calls);
    gcp_sign_in(const gcp_sign_in&) = delete;
    gcp_sign_in& operator=(const gcp_sign_in&) = delete;
    ~gcp_sign_in();

    // Closes the listener; its path answers 404 from now on. Replies already out still complete.
    void end();
    bool running() const { return m_running; }
    std::uint16_t port() const { return m_port; }
    const std::string& path() const { return m_path; }
    const std::string& state() const { return m_state; }
    std::string redirect_uri() const;
    std::string authorization_url() const;

    // True when the redirect carries this running sign-in's state; nothing changes either way.
    bool is_own_redirect(const rivlet::smart_ref<rivlet::http::request>& incoming) const;
    // This sign-in's redirect: the sign-in ends and the code, when there is one, goes to the token
    // endpoint. Another request does nothing.
    void take_redirect(const rivlet::smart_ref<rivlet::http::request>& incoming);

    // True when token can stand verbatim in the namespace URI's query and read back whole.
    static bool is_usable_refresh_token(const std::string& token);

private:
    bool listen();
    void accept_next();
    void exchange(const std::string& code);
    void token_reply(const rivlet::smart_ref<rivlet::http::response>& reply);
    std::string token_host() const;

    gcp_sign_in_settings m_settings;
    hooks m_hooks;
    rivlet::smart_ref<rivlet::ip::tcp::acceptor> m_listener;
    std::uint16_t m_port = 0;
    std::string m_path;
    std::string m_state;
    bool m_running = false;
};

} // namespace tavrel::ui
