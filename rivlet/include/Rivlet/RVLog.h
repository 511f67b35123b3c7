// The process-wide log: one function writes every line to the event log, the debugger output and
// standard error, under a recursive mutex, gated by a process-wide level that callers test first.
#pragma once

#include "Rivlet/RVObject.h"

#include <functional>
#include <memory>
#include <string>

namespace rivlet {

namespace log {
enum level : int {
    error = 1,
    warning = 2,
    info = 3,
    debug = 10,
    sql = 20,
};

// Stores the level and, when it changed, calls every observer in registration order.
void set_level(int new_level);

// "rivlet::component::initialize_all" from a compiler's pretty function signature.
std::string function_name(const char* pretty_function);
} // namespace log

// Creates the mutex and observer list and registers the event source (once).
void init_log(const char* source_name = "Tavrel Service");

// Formats and writes one line. Does not test the level: callers do, before building arguments.
void write_log(int level, const char* source_file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

int get_log_level();

// Adds a level observer. With a cookie out-parameter the observer ends when the cookie's last holder
// lets go; without one it stays for the life of the process.
void add_log_level_observer(std::shared_ptr<cookie>* registration, std::function<void(log::level)> observer);
void remove_log_level_observer(cookie* registration);

// The text after the last "/" or "\" (a separator in the first position does not count).
std::string source_basename(const char* path);

} // namespace rivlet

// Logs one line when the process-wide level is at least the line's level; the arguments are not
// evaluated otherwise.
#define RV_LOG(level, ...)                                                                                   \
    do {                                                                                                     \
        if (::rivlet::get_log_level() >= (level))                                                            \
            ::rivlet::write_log((level), __FILE__,                                                           \
                                ::rivlet::log::function_name(__PRETTY_FUNCTION__).c_str(), __LINE__,         \
                                __VA_ARGS__);                                                                \
    } while (0)
