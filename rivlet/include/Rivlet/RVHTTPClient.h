// The HTTP client: one exchange per connection for a request, through the proxy and TLS chain that
// the URI's scheme chooses, following a few redirects and retrying after a proxy asked for credentials.
#pragma once

#include "Rivlet/RVHTTP.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace rivlet::http {

class client : public connection::handler {
public:
    // How often one exchange asks the user for proxy credentials after a 407.
    static constexpr int max_proxy_retries = 3;
    // The most response body bytes one exchange accepts.
    static constexpr std::size_t max_body_size = 64 * 1024 * 1024;

    explicit client(const smart_ref<request>& outgoing);
    ~client() override;

    // Starts an exchange; its outcome reaches only the request's handlers: the headers handler once,
    // the body pieces, then the response handler exactly once (no response on failure).
    static void really_send(const smart_ref<request>& outgoing);

    // "Rivlet/2 " and the operating system's description.
    static std::string user_agent();
    // How long an exchange may take before it is abandoned as failed; two minutes unless changed.
    static void set_timeout(std::uint32_t milliseconds);

    void process_will_begin(const smart_ref<connection>& source) override;
    void message_will_begin(const smart_ref<connection>& source) override;
    int uri_was_received(const smart_ref<connection>& source, const char* bytes, std::size_t length) override;
    int headers_were_received(const smart_ref<connection>& source, const header_map& headers) override;
    int body_was_received(const smart_ref<connection>& source, const char* bytes,
                          std::size_t length) override;
    int message_was_received(const smart_ref<connection>& source) override;
    void process_did_end(const smart_ref<connection>& source) override;
    void connection_was_closed(const smart_ref<connection>& source) override;

private:
    static void start(const smart_ref<request>& outgoing, int proxy_tries);
    void connect();
    void add_standard_headers();
    // Makes the request ready for the redirect target; false when it is not to be followed.
    bool prepare_redirect(const std::string& location);
    // Calls the response handler (once per exchange) and lets go of the handlers.
    void finish(const smart_ref<response>& answer);
    void start_timer();
    void stop_timer();

    smart_ref<connection> m_connection;
    smart_ref<request> m_request;
    smart_ref<response> m_response;
    std::string m_redirect_target;
    bool m_done = false;
    bool m_finished = false;
    bool m_ignore_rest = false;
    int m_proxy_tries = 0;
    // proxy::credentials_given() when this connection began.
    std::uint64_t m_credentials_seen = 0;
    std::size_t m_body_bytes = 0;
    void* m_timer = nullptr;
};

} // namespace rivlet::http
