// A user's access token held by the service, with the account it belongs to, and the look-ups of the
// active console session's user that decide under which account a task process runs.
#pragma once

#include "Rivlet/RVObject.h"

#include "winapi/token.h"

#include <memory>
#include <string>

class user_token : public rivlet::object {
public:
    // Takes the token over and looks its account up; a token whose account cannot be found is not
    // valid (sid may still be filled).
    explicit user_token(const winapi::token& token);
    ~user_token() override;

    bool is_valid() const { return handle != nullptr; }
    // A token of its own for the same account; null when this one is not valid.
    rivlet::smart_ref<user_token> duplicate() const;

    std::unique_ptr<winapi::token> handle;
    std::string domain;
    std::string name;
    std::string sid;
};

namespace tavrel {

// Whether the service runs as the local system account; worked out once per process.
bool is_local_system();

} // namespace tavrel
