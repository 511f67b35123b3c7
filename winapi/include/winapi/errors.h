// Windows error numbers that callers branch on, and their mapping from errno.
#pragma once

#include <cstdint>

namespace winapi {

using error_code = std::uint32_t;

constexpr error_code ERROR_SUCCESS = 0;
constexpr error_code ERROR_FILE_NOT_FOUND = 2;
constexpr error_code ERROR_PATH_NOT_FOUND = 3;
constexpr error_code ERROR_ACCESS_DENIED = 5;
constexpr error_code ERROR_INVALID_HANDLE = 6;
constexpr error_code ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr error_code ERROR_GEN_FAILURE = 31;
constexpr error_code ERROR_FILE_EXISTS = 80;
constexpr error_code ERROR_INVALID_PARAMETER = 87;
constexpr error_code ERROR_BUFFER_OVERFLOW = 111;
constexpr error_code ERROR_BUSY = 170;
constexpr error_code ERROR_INVALID_NAME = 123;
constexpr error_code ERROR_ALREADY_EXISTS = 183;
constexpr error_code ERROR_NO_DATA = 232;
constexpr error_code ERROR_MORE_DATA = 234;
// Accounts, tokens and logon.
constexpr error_code ERROR_NO_TOKEN = 1008;
constexpr error_code ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr error_code ERROR_NO_SUCH_USER = 1317;
constexpr error_code ERROR_LOGON_FAILURE = 1326;
constexpr error_code ERROR_ACCOUNT_RESTRICTION = 1327;
constexpr error_code ERROR_NONE_MAPPED = 1332;
constexpr error_code ERROR_INVALID_SID = 1337;
constexpr error_code ERROR_ACCOUNT_EXPIRED = 1793;
constexpr error_code ERROR_PASSWORD_MUST_CHANGE = 1907;
constexpr error_code ERROR_ACCOUNT_LOCKED_OUT = 1909;

// Winsock errors, as getaddrinfo and the address conversions report them.
constexpr error_code WSA_NOT_ENOUGH_MEMORY = 8;
constexpr error_code WSAEINVAL = 10022;
constexpr error_code WSAESOCKTNOSUPPORT = 10044;
constexpr error_code WSAEAFNOSUPPORT = 10047;
constexpr error_code WSATYPE_NOT_FOUND = 10109;
constexpr error_code WSAHOST_NOT_FOUND = 11001;
constexpr error_code WSATRY_AGAIN = 11002;
constexpr error_code WSANO_RECOVERY = 11003;
constexpr error_code WSANO_DATA = 11004;

// The Windows error closest to an errno value; ERROR_GEN_FAILURE when there is none.
error_code error_from_errno(int error);

} // namespace winapi
