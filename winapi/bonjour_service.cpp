// The Bonjour service's state read from avahi-daemon's pid file and the process it names.
#include "winapi/bonjour_service.h"

#include "winapi/service_control.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace winapi {

namespace {

// A pid file holds one decimal number; anything longer is not a pid file.
constexpr std::size_t max_pid_file_size = 32;

std::string from_environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

std::int64_t read_pid(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return 0;
    std::string text(max_pid_file_size + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > max_pid_file_size)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || pid <= 0 || pid > 0x7FFFFFFF)
        return 0;
    while (*end == '\n' || *end == ' ')
        ++end;
    return *end == '\0' ? pid : 0;
}

} // namespace

std::string bonjour_pid_file() {
    return from_environment("TAVREL_AVAHI_PID_FILE", "/run/avahi-daemon/pid");
}

std::string bonjour_program() {
    return from_environment("TAVREL_AVAHI_PROGRAM", "/usr/sbin/avahi-daemon");
}

bool process_runs(std::int64_t pid, const std::string& command) {
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    // A stale pid file may name a pid that now belongs to another program.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name))
        return false;
    return name == command.substr(0, 15); // the kernel keeps 15 characters of the command
}

error_code query_bonjour_service_state(std::uint32_t& state) {
    struct stat info;
    if (::stat(bonjour_program().c_str(), &info) != 0)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    state = process_runs(read_pid(bonjour_pid_file()), "avahi-daemon") ? SERVICE_RUNNING : SERVICE_STOPPED;
    return ERROR_SUCCESS;
}

} // namespace winapi
