// The user-info request and its reply: the body goes to the caller and the cache; the account's
// picture, when it is an https address, is fetched once and dropped.
#include "ui/gcp_userinfo.h"

#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVURI.h"

#include <memory>

namespace tavrel::ui {

namespace http = rivlet::http;
using rivlet::make_ref;
using rivlet::smart_ref;

bool gcp_userinfo::is_fetchable_picture(const std::string& uri) {
    rivlet::uri parsed;
    return !uri.empty() && parsed.parse(uri) && parsed.scheme == "https" && !parsed.host.empty();
}

bool gcp_userinfo::request(std::int64_t oid, const std::string& access_token, reply_handler done) {
    if (m_cache.count(oid) != 0)
        return false;
    // The empty placeholder makes a second request for oid return false while the first is in
    // flight; a failed or non-200 reply leaves it in place.
    m_cache[oid] = make_ref<rivlet::json::value>();
    const auto outgoing =
        make_ref<http::request>(static_cast<std::int32_t>(http::method::get), 1, 1,
                                make_ref<rivlet::uri>(m_settings.userinfo_endpoint + "?alt=json"));
    outgoing->set_header("Content-Length", static_cast<std::int64_t>(0));
    outgoing->set_header("Authorization", "Bearer " + access_token);
    // Only a weak copy goes into the handler, so once this object and m_alive are gone the handler
    // sees it expired and never touches this.
    std::weak_ptr<char> alive = m_alive;
    outgoing->set_response_handler([this, alive, oid, done](const smart_ref<http::response>& reply) {
        if (alive.expired() || !reply || reply->status != 200)
            return;
        const auto parsed = make_ref<rivlet::json::value>();
        parsed->load_from_string(reply->body);
        // The cache is filled before done runs, so a handler calling info already sees the parsed
        // reply.
        m_cache[oid] = parsed;
        if (done)
            done(reply->body);
        // A reply without "picture" yields an empty string, which is_fetchable_picture rejects.
        const std::string picture = parsed->has_key("picture") ? (*parsed)["picture"]->as_string() : "";
        if (!is_fetchable_picture(picture))
            return;
        const auto fetch = make_ref<http::request>(static_cast<std::int32_t>(http::method::get), 1, 1,
                                                   make_ref<rivlet::uri>(picture));
        fetch->set_header("Content-Length", static_cast<std::int64_t>(0));
        // The picture's reply is ignored.
        fetch->set_response_handler([](const smart_ref<http::response>&) {});
        http::client::really_send(fetch);
    });
    http::client::really_send(outgoing);
    return true;
}

const rivlet::json::value* gcp_userinfo::info(std::int64_t oid) const {
    const auto found = m_cache.find(oid);
    return found == m_cache.end() ? nullptr : found->second.get();
}

} // namespace tavrel::ui
