// The service API's method table and its login tokens: who may call which method, and the tokens
// handed to administrators' desktop applications at login and to the service's own task processes.
#pragma once

#include "winapi/token.h"

#include <cstddef>
#include <string>

class daemon_impl;

namespace tavrel::api {

// The environment variable through which a task process receives its token.
constexpr const char* token_variable = "TAVREL_TOKEN";
// Desktop applications logged in at once; the oldest token lapses beyond this.
constexpr std::size_t max_administrator_tokens = 32;

enum class role { none, task, administrator };

// A new random token (128 bits as hex) for a task, valid until revoked.
std::string issue_task_token();
// A new token for an administrator's desktop application; requests with it act for that account.
std::string issue_administrator_token(const winapi::token& account);
void revoke_token(const std::string& token);
// What the token allows; role::none for an unknown token.
role role_of(const std::string& token);
// Whether a caller holding the role may call the method.
bool allows(role holder, const std::string& method);
// Whether the account (a user name) may administer the service: root or a member of an
// administrators' group.
bool is_administrator(const std::string& user);

// Binds every method of the service API to the daemon's operations and connects the daemon's request
// hooks to the JSON-RPC server.
void install(daemon_impl& daemon);

} // namespace tavrel::api
