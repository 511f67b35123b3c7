// The client side of one Cloud Print account: its OAuth token state, the web calls of the Cloud Print
// API (forms, multipart registrations, document and ticket downloads) and where its settings come from.
#pragma once

#include "RUDaziziz.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVOAuth.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class subscribe_handler;

class gcp {
public:
    // Where the account's calls go and who it says it is. Read from the registry when an account is
    // made; every value missing there (or unusable) keeps its built-in default.
    struct settings {
        // The registry key below HKEY_LOCAL_MACHINE and its value names (REG_SZ).
        static constexpr const char* key = "SOFTWARE\\Marnwick\\Tavrel\\CloudPrint";
        static constexpr const char* api_base_value = "ApiBaseUri";
        static constexpr const char* token_endpoint_value = "TokenEndpoint";
        static constexpr const char* client_identifier_value = "ClientId";
        static constexpr const char* client_secret_value = "ClientSecret";
        static constexpr const char* push_host_value = "PushHost";
        static constexpr const char* push_port_value = "PushPort"; // REG_DWORD
        static constexpr const char* stream_domain_value = "StreamDomain";
        static constexpr const char* push_channel_value = "PushChannel";
        static constexpr const char* auth_namespace_value = "AuthNamespace";
        static constexpr const char* job_origin_value = "JobOrigin";

        // An https URI whose path ends in "/"; the operation names follow it.
        std::string api_base = "https://cloudprint.invalid/cloudprint/";
        // An https URI.
        std::string token_endpoint = "https://accounts.invalid/o/oauth2/token";
        std::string client_identifier = "tavrel-cloud-print-connector";
        std::string client_secret = "Rb4kWm8TzQx2LpNc7YhvEs5D";
        // The XMPP push server, reached over TLS from the first byte.
        std::string push_host = "push.invalid";
        std::uint16_t push_port = 443;
        // The "to" of the stream header.
        std::string stream_domain = "push.test";
        // The push service's channel: what the account subscribes to, and the sender of its pushes.
        std::string push_channel = "cloudprint.push.local";
        // The namespace of the "auth:" attributes of the SASL auth element.
        std::string auth_namespace = "urn:tavrel:xmpp:auth";
        // The IPv4 address every cloud job names as where it came from (port 80).
        std::string job_origin = "192.0.2.1";

        static settings read();
    };

    using json_completion =
        std::function<void(rivlet::status, const rivlet::smart_ref<rivlet::json::value>&)>;
    // The response (null when none came) and each piece of the body, then once without data.
    using download_completion = std::function<void(const rivlet::smart_ref<rivlet::http::response>&,
                                                   const unsigned char* data, std::size_t length)>;
    using token_continuation = std::function<void(rivlet::status, const rivlet::oauth::token&)>;
    // (false, "") when no token could be had for a subscription; (true, cloud printer id) per push.
    using push_callback = std::function<void(bool received, const std::string& printer_id)>;

    // How long a failed subscription waits before it tries again.
    static constexpr std::uint64_t subscribe_retry_ms = 5000;

    // Job states of control, as their words are listed in control_words.
    enum job_status : int { queued = 0, in_progress = 1, done = 2, error = 3 };

    static constexpr const char* multipart_boundary = "----------------------------83464688ae30";
    static constexpr const char* new_printer_status = "Test Status";

    // Without an access token: the first call refreshes.
    explicit gcp(const std::string& refresh_token, const settings& configured = settings::read());
    // Resumes a stored token (expiry in 100-nanosecond ticks since 1970).
    gcp(const std::string& refresh_token, const std::string& access_token, std::int64_t expiry,
        const settings& configured = settings::read());
    // Outstanding calls end without reaching their completions.
    ~gcp();
    gcp(const gcp&) = delete;
    gcp& operator=(const gcp&) = delete;

    // Calls next once with a valid token or the failed refresh's status (and the old token). After a
    // refresh the token-refreshed callback runs first, for every waiter.
    void with_access_token(token_continuation next);
    void set_token_refreshed(token_continuation callback) { m_token_refreshed = std::move(callback); }

    // The web calls. Each completion runs once, later, on the run-loop thread.
    void control(const std::string& job_id, int job_state, int error_code, const std::string& error_message,
                 json_completion done);
    void fetch(const std::string& printer_id, json_completion done);
    void list(const std::string& proxy_id, json_completion done);
    void advertise(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& proxy_id,
                   json_completion done);
    void update(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& proxy_id,
                const std::string& printer_id, json_completion done);
    void deadvertise(const std::string& printer_id, json_completion done);
    void share(const std::string& printer_id, const rivlet::smart_ref<tavrel::share>& grant,
               json_completion done);
    void info(const std::string& printer_id, json_completion done);
    // Only https URIs of the API's host and port receive the token; others are not fetched.
    void download_file(const std::string& file_uri, download_completion done);
    void download_job(const std::string& ticket_uri, json_completion done);

    // Keeps one XMPP connection subscribed to the account's pushes, replacing the one before; it
    // comes back after failures and when the proxy changes.
    void subscribe(const std::string& user, push_callback callback);
    // The current subscription; null before the first.
    const std::shared_ptr<subscribe_handler>& subscription() const { return m_subscription; }

    const rivlet::oauth::token& current_token() const { return m_oauth.current(); }
    const settings& configuration() const { return m_settings; }

    // The multipart bodies of register and update, fields in the order the API expects.
    static std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& parts);
    // A URI for the log: scheme, host, port and path, never the query.
    static std::string loggable(const rivlet::uri& target);

private:
    using form_field = std::pair<std::string, std::string>;

    static std::string form_body(const std::vector<form_field>& fields);
    // Gets a token, then sends the built request and hands the reply to handle_response.
    void post(const std::string& operation, const std::string& content_type, std::string body, bool multipart,
              const std::string& token_failure, json_completion done);
    void handle_response(const rivlet::smart_ref<rivlet::uri>& target,
                         const rivlet::smart_ref<rivlet::http::response>& answer,
                         const json_completion& done) const;
    // True when target may carry the account's token: https to the API's host and port.
    bool is_api_origin(const rivlet::uri& target) const;
    // Runs closure later on the run loop unless this object is gone by then.
    void later(std::function<void()> closure) const;
    // Sends the job's next waiting control call, if any, once the one before was answered.
    void next_control(const std::string& job_id);

    settings m_settings;
    rivlet::uri m_api;
    rivlet::oauth m_oauth;
    token_continuation m_token_refreshed;
    std::shared_ptr<subscribe_handler> m_subscription;
    // Counts subscriptions; a retry meant for an older one does nothing.
    std::uint64_t m_subscribe_round = 0;
    // Control calls by job id: the first is out, the rest wait for its answer.
    std::map<std::string, std::deque<std::function<void()>>> m_controls;
    // Closures hold it weakly: a reply after this object is gone finds it expired.
    std::shared_ptr<char> m_alive;
};
