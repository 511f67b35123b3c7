// Plays the desktop application's task process in tests: reports who it runs as and what it was
// given, then ends the way it is told to.
//   --report <file>  write pid, uid, gid, groups, open descriptors, arguments and environment to <file>
//   --exit <code>    end with that exit code (default 0)
//   --signal <n>     end by raising signal n
//   --pause          wait until a signal ends it (after the report)
// Other arguments are only recorded, so the task options of the real application can be passed.
// A task started by the daemon, whose arguments the test does not choose, is steered by variables:
//   TAVREL_STANDIN_REPORT=<file>  as --report
//   TAVREL_STANDIN_LOG=<file>     append the arguments, blank-separated, as one line
//   TAVREL_STANDIN_EXIT=<code>    as --exit
//   TAVREL_STANDIN_PAUSE=1        as --pause
//   TAVREL_STANDIN_SIGNAL=<n>     as --signal (after the reports)
//   TAVREL_STANDIN_STATES=<n,..>  with --print-file, report these job states for --id to the service
//                                 (print_file_update over ws://127.0.0.1:9631/jsonrpc with TAVREL_TOKEN),
//                                 each after the reply to the one before; a failed report ends with 75
//   TAVREL_STANDIN_ONLY=<text>    EXIT, PAUSE and SIGNAL steer only a task whose --name holds text, which
//                                 then reports nothing; the others report their states and end with 0
// With --print-file, a --filename that cannot be read ends the task with 66.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return descriptors;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor != own)
            descriptors.push_back(descriptor);
    }
    ::closedir(folder);
    return descriptors;
}

bool write_report(const char* path, int argc, char** argv) {
    const std::vector<int> descriptors = open_descriptors();
    // Written aside and renamed, so a test that waits for the file reads it whole.
    const std::string partial = std::string(path) + ".part";
    std::FILE* report = std::fopen(partial.c_str(), "w");
    if (report == nullptr)
        return false;
    std::fprintf(report, "pid=%d\nuid=%u\ngid=%u\n", static_cast<int>(::getpid()), ::getuid(), ::getgid());
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    std::fprintf(report, "groups=");
    for (int i = 0; i < count; ++i)
        std::fprintf(report, "%s%u", i ? "," : "", groups[i]);
    std::fprintf(report, "\nfds=");
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        std::fprintf(report, "%s%d", i ? "," : "", descriptors[i]);
    std::fprintf(report, "\n");
    for (int i = 0; i < argc; ++i)
        std::fprintf(report, "arg=%s\n", argv[i]);
    for (char** entry = environ; *entry; ++entry)
        std::fprintf(report, "env=%s\n", *entry);
    return std::fclose(report) == 0 && std::rename(partial.c_str(), path) == 0;
}

bool append_arguments(const char* path, int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    const bool written = ::write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(file) == 0 && written;
}

bool job_file_readable(int argc, char** argv) {
    bool printing = false;
    const char* job_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        printing = printing || std::strcmp(argv[i], "--print-file") == 0;
        if (std::strcmp(argv[i], "--filename") == 0 && i + 1 < argc)
            job_file = argv[i + 1];
    }
    if (!printing || job_file == nullptr)
        return true;
    const int file = ::open(job_file, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    ::close(file);
    return true;
}

// The value after option, or null.
const char* option_value(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0)
            return argv[i + 1];
    return nullptr;
}

bool send_all(int socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t done = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done <= 0)
            return false;
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

bool receive_exactly(int socket, std::string& into, std::size_t count) {
    into.clear();
    char buffer[4096];
    while (into.size() < count) {
        const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, count - into.size()), 0);
        if (got <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// One text frame from the client: masked, as RFC 6455 asks of clients.
std::string text_frame(const std::string& payload) {
    std::string frame = "\x81";
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// Reads one frame from the server (unmasked) and gives its payload.
bool read_frame(int socket, std::string& payload) {
    std::string head;
    if (!receive_exactly(socket, head, 2))
        return false;
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    if (length >= 126) {
        std::string extended;
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!receive_exactly(socket, extended, bytes))
            return false;
        length = 0;
        for (char byte : extended)
            length = length << 8 | static_cast<unsigned char>(byte);
    }
    return receive_exactly(socket, payload, length);
}

// Reports each state of states (comma-separated) for the job to the service; false on any failure.
bool report_states(const char* states, const char* job_id) {
    const char* token = std::getenv("TAVREL_TOKEN");
    if (token == nullptr || job_id == nullptr)
        return false;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9631);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool reported = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send_all(socket, "GET /jsonrpc?encoding=text HTTP/1.1\r\nHost: 127.0.0.1:9631\r\n"
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n");
    // The head of the switch, up to its empty line.
    std::string head;
    char byte = 0;
    while (reported && head.find("\r\n\r\n") == std::string::npos) {
        reported = ::recv(socket, &byte, 1, 0) == 1;
        head += byte;
    }
    reported = reported && head.rfind("HTTP/1.1 101", 0) == 0;
    std::string list = states;
    int id = 0;
    for (std::size_t at = 0; reported && at < list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string state = list.substr(at, end - at);
        at = end + 1;
        const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id) +
                                 ",\"method\":\"print_file_update\",\"params\":[\"" + token + "\"," + job_id +
                                 "," + state + ",0]}";
        std::string reply;
        reported = send_all(socket, text_frame(call)) && read_frame(socket, reply) &&
                   reply.find("\"error\"") == std::string::npos;
    }
    ::close(socket);
    return reported;
}

} // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    if (const char* log = std::getenv("TAVREL_STANDIN_LOG"); log && !append_arguments(log, argc, argv))
        return 71;
    if (const char* report = std::getenv("TAVREL_STANDIN_REPORT");
        report && !write_report(report, argc, argv))
        return 70;
    const char* only = std::getenv("TAVREL_STANDIN_ONLY");
    const char* name = option_value(argc, argv, "--name");
    const bool steered = only == nullptr || (name != nullptr && std::strstr(name, only) != nullptr);
    const auto steering = [steered](const char* variable) {
        return steered ? std::getenv(variable) : nullptr;
    };
    if (const char* code = steering("TAVREL_STANDIN_EXIT"))
        exit_code = std::atoi(code);
    bool pause = steering("TAVREL_STANDIN_PAUSE") != nullptr;
    if (!job_file_readable(argc, argv))
        return 66;
    if (const char* states = std::getenv("TAVREL_STANDIN_STATES");
        states && (only == nullptr || !steered) && option_value(argc, argv, "--filename") != nullptr &&
        !report_states(states, option_value(argc, argv, "--id")))
        return 75;
    int signal = 0;
    if (const char* number = steering("TAVREL_STANDIN_SIGNAL"))
        signal = std::atoi(number);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pause") == 0)
            pause = true;
        if (i + 1 >= argc)
            continue;
        if (std::strcmp(argv[i], "--report") == 0 && !write_report(argv[i + 1], argc, argv))
            return 70;
        if (std::strcmp(argv[i], "--exit") == 0)
            exit_code = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--signal") == 0)
            signal = std::atoi(argv[i + 1]);
    }
    // A paused stand-in ends with the process that started it, however the test ends.
    if (pause && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1))
        return 72;
    while (pause)
        ::pause();
    if (signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return exit_code;
}
