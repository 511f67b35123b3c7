// A user's profile loaded for the token of that user, so a task process can be given the account's
// home folder and environment.
#pragma once

#include "user_token.h"

#include "Rivlet/RVObject.h"

#include "winapi/profile.h"

#include <string>

class user_profile : public rivlet::object {
public:
    // What a load gives: the user it was asked for and, once loaded, the account's profile.
    struct profile_record {
        std::string user_name;
        bool loaded = false;
        winapi::user_profile_info profile;
    };

    // The profile of the token's account.
    explicit user_profile(const rivlet::smart_ref<user_token>& token);
    // The profile of the named user, held together with the token it was logged on with.
    user_profile(const rivlet::smart_ref<user_token>& token, const std::string& user);
    ~user_profile() override;

    bool is_loaded() const { return profile_info.loaded; }
    void load();

    profile_record profile_info;
    rivlet::smart_ref<user_token> token;
    std::string user;
};
