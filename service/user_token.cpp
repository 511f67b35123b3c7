// The service's hold on a user's token: the account looked up from its uid when the token is taken
// over, and whether the service itself runs as the local system account.
#include "user_token.h"

#include "Rivlet/RVLog.h"

using rivlet::smart_ref;

user_token::user_token(const winapi::token& token) {
    // The SID comes from the uid alone; a token that names another SID was not made for this uid.
    sid = winapi::sid_for_uid(token.uid);
    if (!token.sid.empty() && token.sid != sid) {
        RV_LOG(rivlet::log::error, "IsValidSid() failed: %d",
               static_cast<int>(winapi::ERROR_INVALID_PARAMETER));
        return;
    }
    winapi::token account;
    const winapi::error_code result = winapi::token_for_uid(token.uid, account);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "LookupAccountSid() failed: %d", static_cast<int>(result));
        return;
    }
    name = account.name;
    domain = account.domain;
    handle = std::make_unique<winapi::token>(token);
    handle->sid = sid;
    RV_LOG(rivlet::log::debug, "handle %d", static_cast<int>(handle->uid));
}

user_token::~user_token() {
    if (handle)
        RV_LOG(rivlet::log::debug, "closing handle %d", static_cast<int>(handle->uid));
}

smart_ref<user_token> user_token::duplicate() const {
    if (!handle) {
        RV_LOG(rivlet::log::error, "DuplicateTokenEx() failed: %d",
               static_cast<int>(winapi::ERROR_INVALID_HANDLE));
        return nullptr;
    }
    smart_ref<user_token> copy = rivlet::make_ref<user_token>(*handle);
    if (!copy->is_valid()) {
        RV_LOG(rivlet::log::error, "dup->is_valid() failed");
        return nullptr;
    }
    return copy;
}

namespace tavrel {

bool is_local_system() {
    // A failed look-up is remembered too: it reads as false for the rest of the run.
    static const bool local_system = [] {
        winapi::token own;
        return winapi::open_process_token(own) == winapi::ERROR_SUCCESS && winapi::is_local_system(own);
    }();
    return local_system;
}

} // namespace tavrel
