// The log function, the process-wide level and its observers.
#include "Rivlet/RVLog.h"

#include "winapi/eventlog.h"
#include "winapi/process.h"
#include "winapi/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace rivlet {

namespace {

constexpr std::size_t message_size = 32000;
constexpr std::size_t time_size = 1024;
constexpr std::size_t line_size = 32512;
constexpr const char* event_log_key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr std::uint32_t types_supported = 31;

std::atomic<int> current_level{log::info};

struct log_state {
    std::recursive_mutex mutex;
    std::vector<std::pair<cookie*, std::function<void(log::level)>>> observers;
    winapi::event_source* event_source = nullptr;
    char message[message_size];
    char time_text[time_size];
    char line[line_size];
};

// Lives until the end of the process: lines may be written from other statics' destructors.
log_state& state() {
    static log_state* the_state = new log_state();
    return *the_state;
}

// Registers the event source below the event log's key. The key only describes the source: a process
// that may not write it (a task running as a job user) still logs under the source's name.
// Every task process starts here: values already in place are left as they are, not written again.
winapi::event_source* register_source(const char* source_name) {
    winapi::registry_key key;
    if (winapi::reg_create_key(winapi::registry_root::local_machine, std::string(event_log_key) + source_name,
                               key) == winapi::ERROR_SUCCESS) {
        const std::string module = winapi::module_file_name();
        std::string message_file;
        std::uint32_t types = 0;
        const bool in_place =
            winapi::reg_query_string(key, "EventMessageFile", message_file) == winapi::ERROR_SUCCESS &&
            message_file == module &&
            winapi::reg_query_dword(key, "TypesSupported", types) == winapi::ERROR_SUCCESS &&
            types == types_supported;
        if (!in_place && winapi::reg_set_string(key, "EventMessageFile", winapi::REG_EXPAND_SZ, module) ==
                             winapi::ERROR_SUCCESS)
            winapi::reg_set_dword(key, "TypesSupported", types_supported);
    }
    return winapi::register_event_source(source_name);
}

std::uint16_t event_type(int level) {
    if (level == log::error)
        return winapi::EVENTLOG_ERROR_TYPE;
    if (level == log::warning)
        return winapi::EVENTLOG_WARNING_TYPE;
    return winapi::EVENTLOG_INFORMATION_TYPE;
}

} // namespace

void init_log(const char* source_name) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.event_source == nullptr)
        s.event_source = register_source(source_name);
}

namespace {

// Writes the message already in the state's buffer; the caller holds the mutex.
void write_message(log_state& s, int level, const char* source_file, const char* function, int line) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    if (std::strftime(s.time_text, sizeof s.time_text, "%a %b %e %H:%M:%S %Y", &local) == 0)
        s.time_text[0] = '\0';

    const std::string basename = source_basename(source_file);
    // Lines longer than the buffer are cut on purpose.
#pragma GCC diagnostic push
#ifndef __clang__ // clang has no such warning and would warn of the unknown name
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    std::snprintf(s.line, sizeof s.line, "%d:%d %s %s:%d %s %s",
                  static_cast<int>(winapi::current_process_id()),
                  static_cast<int>(winapi::current_thread_id()), s.time_text, basename.c_str(), line,
                  function != nullptr ? function : "", s.message);
#pragma GCC diagnostic pop
    if (char* newline = std::strchr(s.line, '\n'))
        *newline = '\0';

    if (s.event_source != nullptr)
        winapi::report_event(s.event_source, event_type(level), 0, 1, s.line);
    winapi::output_debug_string(s.line);
    winapi::output_debug_string("\n");
    std::fprintf(stderr, "%s\n", s.line);
}

} // namespace

void write_log(int level, const char* source_file, const char* function, int line, const char* format, ...) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(s.message, sizeof s.message, format, arguments);
    va_end(arguments);
    write_message(s, level, source_file, function, line);
}

void write_log_left_out(int level, const char* source_file, const char* function, int line,
                        std::uint64_t left_out, const char* format, ...) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(s.message, sizeof s.message, format, arguments);
    va_end(arguments);
    if (left_out != 0 && length >= 0) {
        char count[64];
        const int count_length = std::snprintf(count, sizeof count, " (%llu more like this left out)",
                                               static_cast<unsigned long long>(left_out));
        // The count goes before a newline, and before the cut of a long message, that would drop it.
        std::size_t end = std::min(static_cast<std::size_t>(length),
                                   sizeof s.message - 1 - static_cast<std::size_t>(count_length));
        if (const char* newline = std::strchr(s.message, '\n'))
            end = std::min(end, static_cast<std::size_t>(newline - s.message));
        std::memcpy(s.message + end, count, static_cast<std::size_t>(count_length) + 1);
    }
    write_message(s, level, source_file, function, line);
}

std::int64_t log::monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

log::limiter::limiter(std::int64_t interval_ms, clock_function clock)
    : interval_ms_(interval_ms), clock_(clock ? std::move(clock) : clock_function(monotonic_ms)) {}

bool log::limiter::admit(std::uint64_t& left_out) {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    left_out = 0;
    if (written_ && now - last_ms_ < interval_ms_) {
        ++held_;
        return false;
    }
    written_ = true;
    last_ms_ = now;
    left_out = held_;
    held_ = 0;
    return true;
}

int get_log_level() {
    return current_level.load(std::memory_order_relaxed);
}

void log::set_level(int new_level) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (current_level.load() == new_level)
        return;
    current_level.store(new_level);
    // Observers may add or remove observers (the mutex is recursive), so walk by index.
    for (std::size_t i = 0; i < s.observers.size(); ++i) {
        auto observer = s.observers[i].second;
        observer(static_cast<log::level>(new_level));
    }
}

void add_log_level_observer(std::shared_ptr<cookie>* registration, std::function<void(log::level)> observer) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    cookie* key = nullptr;
    if (registration != nullptr) {
        *registration = std::make_shared<cookie>([](cookie* c) { remove_log_level_observer(c); });
        key = registration->get();
    }
    s.observers.emplace_back(key, std::move(observer));
}

void remove_log_level_observer(cookie* registration) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (auto it = s.observers.begin(); it != s.observers.end(); ++it) {
        if (it->first == registration) {
            s.observers.erase(it);
            return;
        }
    }
}

std::string source_basename(const char* path) {
    if (path == nullptr)
        return std::string();
    const std::size_t length = std::strlen(path);
    std::size_t start = 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (path[i] == '/' || path[i] == '\\')
            start = i + 1;
    }
    return std::string(path + start, length - start);
}

std::string log::function_name(const char* pretty_function) {
    // The name ends at the first "(" outside template brackets and starts after the last blank
    // before it at that depth (the return type).
    std::string_view text(pretty_function);
    int depth = 0;
    std::size_t start = 0;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ' ') {
            start = i + 1;
        } else if (depth == 0 && c == '(') {
            end = i;
            break;
        }
    }
    return std::string(text.substr(start, end - start));
}

} // namespace rivlet
