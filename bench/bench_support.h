// What the benchmarks share: free loopback ports, commands run beside the run loop while it serves,
// helper processes with a pipe each way, and the resident memory of a process.
#pragma once

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {

// The middle one of values (the upper of the two middle ones for an even count); -1 for none.
inline double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU seconds (user and system) that a process or one thread has used so far, from its stat file
// ("/proc/PID/stat" or "/proc/PID/task/TID/stat"); 0 when it cannot be read.
inline double cpu_seconds(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// A new connection to the loopback port whose reads give up after timeout_seconds; -1, with nothing
// left open, when it cannot connect.
inline int connect_loopback(std::uint16_t port, long timeout_seconds) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{timeout_seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    ::close(s);
    return -1;
}

// Sends every byte of data; false when the connection takes no more.
inline bool send_all(int s, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// True once something accepts on the loopback port (five seconds at most).
inline bool wait_for_port(std::uint16_t port) {
    for (int waited = 0; waited < 5000; waited += 20) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// Runs the loop of this thread until done() holds, testing it every few milliseconds.
inline void serve_until(const std::function<bool()>& done) {
    auto loop = rivlet::runloop::instance();
    void* check = loop->create_timer(10);
    std::function<void(void*)> watch = [&](void*) {
        if (done())
            loop->stop();
        else
            loop->schedule(check, watch);
    };
    loop->schedule(check, watch);
    loop->run(rivlet::runloop::until_stopped);
    loop->cancel(check);
}

// Runs command on another thread while this thread's run loop serves; its output.
inline std::string run_beside(const std::string& command) {
    std::atomic<bool> done{false};
    std::string output;
    std::thread client([&] {
        output = output_of(command);
        done = true;
    });
    serve_until([&] { return done.load(); });
    client.join();
    return output;
}

// Resident memory of a process in kilobytes (VmRSS); 0 when unknown.
inline long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A process with its standard input and output on pipes of ours.
class helper {
public:
    explicit helper(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> words = arguments;
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~helper() {
        close_input();
        if (output >= 0)
            ::close(output);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The next line it writes, without its newline; empty at its end.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(output, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void close_input() {
        if (input >= 0)
            ::close(input);
        input = -1;
    }
    void wait() {
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// A Python client that opens count keep-alive connections to the loopback port, completes one
// "GET path" on each, prints "ready" and holds them until its standard input closes.
inline std::vector<std::string> idle_clients(std::uint16_t port, int count, const std::string& path) {
    const std::string script =
        "import socket, sys\n"
        "port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
        "held = []\n"
        "for i in range(count):\n"
        "    s = socket.create_connection(('127.0.0.1', port))\n"
        "    s.sendall(('GET ' + path + ' HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n').encode())\n"
        "    got = b''\n"
        "    while not got.endswith(b'pong'):\n"
        "        more = s.recv(4096)\n"
        "        if not more: break\n"
        "        got += more\n"
        "    held.append(s)\n"
        "print('ready', flush=True)\n"
        "sys.stdin.read()\n";
    return {"python3", "-c", script, std::to_string(port), std::to_string(count), path};
}

// The first child process of pid (nginx's worker), or -1.
inline pid_t first_child(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = -1;
    if (children >> child)
        return static_cast<pid_t>(child);
    return -1;
}

// Listens on a free loopback port and serves every connection with the HTTP server's bindings; the
// port, or 0 when nothing listens.
inline std::uint16_t serve_http(rivlet::smart_ref<rivlet::ip::tcp::acceptor>& acceptor) {
    acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
        rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"), 0),
        AF_INET);
    if (!acceptor->is_open())
        return 0;
    auto* raw = acceptor.get();
    static std::function<void()> accept_next;
    accept_next = [raw] {
        raw->accept(0, [raw](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                             const unsigned char*, unsigned long long) {
            if (status == 0 && socket)
                rivlet::http::server::make_connection()->run(socket);
            if (raw->is_open())
                accept_next();
        });
    };
    accept_next();
    return static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
}

// nginx with one worker that answers GET /ping with "pong" on 127.0.0.1:port, as the peer of the HTTP
// server's figures; it stops with the object.
struct nginx_server {
    explicit nginx_server(std::uint16_t chosen) : port(chosen) {
        folder = std::filesystem::temp_directory_path() / ("http_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const std::string f = folder.string();
        std::ofstream(folder / "nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << f << "/nginx.pid;\nerror_log " << f
            << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << f << ";\n  proxy_temp_path " << f << ";\n  fastcgi_temp_path "
            << f << ";\n  uwsgi_temp_path " << f << ";\n  scgi_temp_path " << f << ";\n"
            << "  keepalive_requests 100000000;\n  large_client_header_buffers 4 64k;\n"
            << "  server {\n    listen 127.0.0.1:" << port
            << ";\n    location = /ping { default_type text/plain; return 200 \"pong\"; }\n  }\n}\n";
        const std::string error_log = f + "/error.log", prefix = f + "/", conf = f + "/nginx.conf";
        const char* argv[] = {"nginx",        "-e", error_log.c_str(), "-p",
                              prefix.c_str(), "-c", conf.c_str(),      nullptr};
        if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        running = pid > 0 && bench::wait_for_port(port);
    }
    ~nginx_server() {
        if (pid > 0) {
            ::kill(pid, SIGQUIT);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::uint16_t port;
    pid_t pid = -1;
    bool running = false;
    std::filesystem::path folder;
};

} // namespace bench
