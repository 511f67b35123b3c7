// The user information of the Cloud Print accounts the service announces: asked once per account and
// process with the access token in an Authorization header, never in the address.
#pragma once

#include "ui/gcp_sign_in_settings.h"

#include "Rivlet/RVJSON.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tavrel::ui {

class gcp_userinfo {
public:
    // The body text of a 200 reply; nothing is called for another outcome.
    using reply_handler = std::function<void(const std::string& body)>;

    explicit gcp_userinfo(const gcp_sign_in_settings& configured) : m_settings(configured) {}

    // Sends the request unless oid was asked before; false when it was. The entry is recorded (empty)
    // before the request goes, and replaced by the parsed reply. A reply after this object is gone
    // is dropped.
    bool request(std::int64_t oid, const std::string& access_token, reply_handler done);
    // The cached reply of oid; null when never asked.
    const rivlet::json::value* info(std::int64_t oid) const;

    // Only an https picture is fetched.
    static bool is_fetchable_picture(const std::string& uri);

private:
    gcp_sign_in_settings m_settings;
    std::map<std::int64_t, rivlet::smart_ref<rivlet::json::value>> m_cache;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

} // namespace tavrel::ui
