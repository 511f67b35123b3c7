// Status codes: how every failure of the system travels, through return values and completions.
#pragma once

#include <cstdint>

namespace rivlet {

// 0 is success; the library's codes run from -32000 down, the JSON-RPC codes from -32600 down.
// Windows error codes and -1 travel in this type too.
using status = std::int32_t;

namespace error {
enum : status {
    none = 0,
    expired = -32000,
    out_of_memory = -32001,
    not_authorized = -32002,
    write_failed = -32003,
    not_implemented = -32004,
    unexpected_error = -32005,
    parse_error = -32007,
    permission_denied = -32008,
    exceeded_limit = -32009,
    network_error = -32010,
    uninitialized = -32011,
    component_failure = -32012,
    invalid = -32600,
    not_found = -32601,
    bad_parameters = -32602,
    internal_error = -32603,
};
} // namespace error

// The fixed text of a status; "Unknown Error" for every code without one.
const char* status_string(status code);

} // namespace rivlet
