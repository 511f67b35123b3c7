// The texts of the status codes.
#include "Rivlet/RVError.h"

namespace rivlet {

namespace {

// Pairs a status code with its fixed text.
struct status_text {
    status code;
    const char* text;
};

// The table is searched in order, so if a code were listed twice, its first entry would win.
constexpr status_text status_texts[] = {
    {error::none, "None"},
    {error::expired, "Expired"},
    {error::out_of_memory, "Out Of Memory"},
    {error::not_authorized, "Not Authorized"},
    {error::write_failed, "Write Failed"},
    {error::not_implemented, "Not Implemented"},
    {error::unexpected_error, "Unexpected Error"},
    {error::parse_error, "Parse Error"},
    {error::permission_denied, "Permission Denied"},
    {error::exceeded_limit, "Exceeded Limit"},
    {error::network_error, "Network Error"},
    {error::invalid, "Invalid"},
    {error::not_found, "Not Found"},
    {error::bad_parameters, "Bad Parameters"},
    {error::internal_error, "Internal Error"},
};

} // namespace

const char* status_string(status code) {
    for (const status_text& entry : status_texts) {
        if (entry.code == code)
            return entry.text;
    }
    // Any code that is not in the table gets this text. Every returned pointer is a string
    // literal, so callers may keep it indefinitely.
    return "Unknown Error";
}

} // namespace rivlet
