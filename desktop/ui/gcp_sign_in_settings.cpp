// The sign-in's settings from the registry; every value missing there (or not an https URI where one
// is needed) keeps its built-in default.
#include "ui/gcp_sign_in_settings.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"

namespace tavrel::ui {

namespace {

std::string registry_text(const winapi::registry_key& key, const char* name, const std::string& fallback) {
    std::string text;
    if (winapi::reg_query_string(key, name, text) != winapi::ERROR_SUCCESS || text.empty())
        return fallback;
    return text;
}

// Tokens and codes only ever travel to an https origin.
void read_endpoint(const winapi::registry_key& key, const char* name, std::string& target) {
    const std::string text = registry_text(key, name, target);
    rivlet::uri parsed;
    if (parsed.parse(text) && parsed.scheme == "https" && !parsed.host.empty())
        target = text;
    else
        RV_LOG(rivlet::log::warning, "the setting %s is not an https URI; using the built-in one", name);
}

} // namespace

gcp_sign_in_settings gcp_sign_in_settings::read() {
    gcp_sign_in_settings result;
    winapi::registry_key key;
    if (winapi::reg_open_key(winapi::registry_root::local_machine, gcp_sign_in_settings::key, key) !=
        winapi::ERROR_SUCCESS)
        return result;
    read_endpoint(key, authorization_endpoint_value, result.authorization_endpoint);
    read_endpoint(key, token_endpoint_value, result.token_endpoint);
    read_endpoint(key, userinfo_endpoint_value, result.userinfo_endpoint);
    result.client_identifier = registry_text(key, client_identifier_value, result.client_identifier);
    result.client_secret = registry_text(key, client_secret_value, result.client_secret);
    return result;
}

} // namespace tavrel::ui
