// Event log entries written to syslog.
#include "winapi/eventlog.h"

#include <string>
#include <syslog.h>

namespace winapi {

struct event_source {
    std::string ident; // openlog keeps the pointer, so the text lives as long as the source
};

event_source* register_event_source(std::string_view source_name) {
    auto* source = new event_source{std::string(source_name)};
    ::openlog(source->ident.c_str(), LOG_PID, LOG_USER);
    return source;
}

void deregister_event_source(event_source* source) {
    if (source == nullptr)
        return;
    ::closelog();
    delete source;
}

int syslog_priority(std::uint16_t type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

bool report_event(event_source* source, std::uint16_t type, std::uint16_t, std::uint32_t,
                  std::string_view text) {
    if (source == nullptr)
        return false;
    ::syslog(LOG_USER | syslog_priority(type), "%.*s", static_cast<int>(text.size()), text.data());
    return true;
}

void output_debug_string(std::string_view) {}

} // namespace winapi
