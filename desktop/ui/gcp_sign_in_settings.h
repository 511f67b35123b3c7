// Where the settings window signs a Cloud Print account in and whom it says it is: the provider's
// addresses and the OAuth client identity, read from the same registry values as the service's token
// refresh, so one value each serves both programs.
#pragma once

#include <string>

namespace tavrel::ui {

struct gcp_sign_in_settings {
    // The service's Cloud Print key below HKEY_LOCAL_MACHINE and its value names (REG_SZ).
    static constexpr const char* key = "SOFTWARE\\Marnwick\\Tavrel\\CloudPrint";
    static constexpr const char* authorization_endpoint_value = "AuthorizationEndpoint";
    static constexpr const char* token_endpoint_value = "TokenEndpoint";
    static constexpr const char* userinfo_endpoint_value = "UserInfoEndpoint";
    static constexpr const char* client_identifier_value = "ClientId";
    static constexpr const char* client_secret_value = "ClientSecret";

    // https URIs; a value that is not one keeps its default.
    std::string authorization_endpoint = "https://accounts.invalid/o/oauth2/auth";
    std::string token_endpoint = "https://accounts.invalid/o/oauth2/token";
    std::string userinfo_endpoint = "https://www.invalid/oauth2/v1/userinfo";
    std::string client_identifier = "tavrel-cloud-print-connector";
    std::string client_secret = "Rb4kWm8TzQx2LpNc7YhvEs5D";
    // The scopes asked for follow this text.
    std::string scope_base = "https://www.invalid/auth/";

    static gcp_sign_in_settings read();
};

} // namespace tavrel::ui
