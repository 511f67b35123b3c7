// The process-wide log: one function writes every line to the event log, the debugger output and
// standard error, under a recursive mutex, gated by a process-wide level that callers test first.
#pragma once

#include "Rivlet/RVObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Milliseconds of a clock that never goes back.
std::int64_t monotonic_ms();

// Lets one line through at most once an interval and counts those it holds back, so that lines a
// peer can cause (one per packet, one per closed socket) cannot fill the log or slow the work.
class limiter {
public:
    static constexpr std::int64_t default_interval_ms = 1000;
    using clock_function = std::function<std::int64_t()>;

    // clock gives milliseconds that never go back; empty for monotonic_ms.
    explicit limiter(std::int64_t interval_ms = default_interval_ms, clock_function clock = {});
    limiter(const limiter&) = delete;
    limiter& operator=(const limiter&) = delete;

    // True when a line may be written now; left_out is then the number held back since the last
    // line let through (0 otherwise).
    bool admit(std::uint64_t& left_out);

private:
    std::mutex mutex_;
    const std::int64_t interval_ms_;
    const clock_function clock_;
    bool written_ = false;
    std::int64_t last_ms_ = 0;
    std::uint64_t held_ = 0;
};
} // namespace log

// Creates the mutex and observer list and registers the event source (once).
void init_log(const char* source_name = "Tavrel Service");

// Formats and writes one line. Does not test the level: callers do, before building arguments.
void write_log(int level, const char* source_file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// write_log for a line a limiter let through: the message, then, when lines like it were held back,
// " (N more like this left out)".
void write_log_left_out(int level, const char* source_file, const char* function, int line,
                        std::uint64_t left_out, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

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

// RV_LOG for a line a peer can cause: each call site writes at most once a second, and the line it
// writes next tells how many it left out meanwhile.
#define RV_LOG_LIMITED(level, ...)                                                                           \
    do {                                                                                                     \
        if (::rivlet::get_log_level() >= (level)) {                                                          \
            static ::rivlet::log::limiter rv_log_site_limiter;                                               \
            std::uint64_t rv_log_left_out = 0;                                                               \
            if (rv_log_site_limiter.admit(rv_log_left_out))                                                  \
                ::rivlet::write_log_left_out((level), __FILE__,                                              \
                                             ::rivlet::log::function_name(__PRETTY_FUNCTION__).c_str(),      \
                                             __LINE__, rv_log_left_out, __VA_ARGS__);                        \
        }                                                                                                    \
    } while (0)
