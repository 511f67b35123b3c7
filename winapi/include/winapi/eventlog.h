// The event log over syslog(3): an event source is the syslog ident, and the event type picks the
// priority (error, warning, information). Debugger output has no Linux counterpart and is dropped.
#pragma once

#include <cstdint>
#include <string_view>

namespace winapi {

constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

struct event_source;

// Opens the process's event source; the name becomes the syslog ident. Never null.
event_source* register_event_source(std::string_view source_name);
void deregister_event_source(event_source* source);

// Reports one entry. Category and event id are kept for the callers' shape; syslog has no place for them.
bool report_event(event_source* source, std::uint16_t type, std::uint16_t category, std::uint32_t event_id,
                  std::string_view text);

// The syslog priority an event type is written with.
int syslog_priority(std::uint16_t type);

void output_debug_string(std::string_view text);

} // namespace winapi
