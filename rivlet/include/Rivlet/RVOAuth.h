// The OAuth 2.0 access token of one account: handed out while valid, otherwise renewed with one
// refresh-token grant that every caller arriving meanwhile shares.
#pragma once

#include "Rivlet/RVError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rivlet {

class oauth {
public:
    struct token {
        // 100-nanosecond ticks since 1970-01-01 00:00 UTC after which the access token is not used.
        std::int64_t expiry = 0;
        std::string access_token;
        std::string refresh_token;
    };

    // Status 0 or error::network_error; refreshed is true when the call ends a refresh.
    using callback = std::function<void(status, bool refreshed, const token& current)>;

    // The member names of a token answer listed in the log at most, and the longest such list.
    static constexpr std::size_t max_logged_names = 16;
    static constexpr std::size_t max_logged_text = 256;

    // Without an access token, expired a second ago, so the first request refreshes.
    oauth(const std::string& endpoint, const std::string& refresh_token);
    // Resumes a stored token.
    oauth(const std::string& endpoint, const std::string& refresh_token, const std::string& access_token,
          std::int64_t expiry);
    // A refresh still in flight finds nothing to update and calls no one.
    ~oauth();
    oauth(const oauth&) = delete;
    oauth& operator=(const oauth&) = delete;

    // Calls back at once while the token is valid, else after the refresh, on the run-loop thread.
    void access_token(callback done);

    const token& current() const;
    const std::string& endpoint() const;

    // The application's client identity, copied by each new state; a built-in value unless set.
    static void set_client_identity(const std::string& identifier, const std::string& secret);
    static std::string client_identifier();
    static std::string client_secret();

    // Now in the ticks of token::expiry.
    static std::int64_t now();

private:
    struct state;
    std::shared_ptr<state> m_state;
};

} // namespace rivlet
