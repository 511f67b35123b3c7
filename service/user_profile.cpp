// A user's profile looked up for a token: the account's home folder and shell from the password
// database, held for as long as the task being prepared needs them.
#include "user_profile.h"

#include "Rivlet/RVLog.h"

user_profile::user_profile(const rivlet::smart_ref<user_token>& token)
    : user_profile(token, token ? token->name : std::string()) {}

user_profile::user_profile(const rivlet::smart_ref<user_token>& token, const std::string& user)
    : token(token), user(user) {
    load();
}

user_profile::~user_profile() {
    if (is_loaded())
        RV_LOG(rivlet::log::debug, "profile for user %s is unloaded", user.c_str());
    token = nullptr;
}

void user_profile::load() {
    profile_info = profile_record();
    profile_info.user_name = user;
    winapi::error_code result = winapi::ERROR_INVALID_HANDLE;
    if (token && token->is_valid())
        result = winapi::load_user_profile(user, profile_info.profile);
    if (result == winapi::ERROR_SUCCESS) {
        profile_info.loaded = true;
    } else {
        RV_LOG(rivlet::log::error, "LoadUserProfile() failed: %d", static_cast<int>(result));
        profile_info = profile_record();
    }
    RV_LOG(rivlet::log::debug, "profile for user %s is loaded", token ? token->name.c_str() : "");
}
