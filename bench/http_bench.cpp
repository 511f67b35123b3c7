// Benchmark of the HTTP server: wrk asks for a small GET over keep-alive connections on loopback,
// first from our server (one run-loop thread, in this process), then from nginx (one worker, its
// own temporary configuration) serving the same response; prints requests per second and the ratio.
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* body = "hello, world\n";
constexpr const char* wrk_arguments = "-t2 -c32 -d5s";

std::uint16_t free_port() {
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

std::string output_of(const std::string& command) {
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

double requests_per_second(const std::string& wrk_output) {
    const std::size_t at = wrk_output.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(wrk_output.c_str() + at + 13);
}

std::string wrk(std::uint16_t port) {
    return std::string("wrk ") + wrk_arguments + " http://127.0.0.1:" + std::to_string(port) + "/bench";
}

// Serves on the run loop of this thread while wrk runs on another.
double measure_ours() {
    rivlet::http::server::bind(rivlet::http::method::get, "/bench", "*",
                               [](const rivlet::smart_ref<rivlet::http::request>& r, const auto& respond) {
                                   auto answer = rivlet::make_ref<rivlet::http::response>(
                                       r->version_major, r->version_minor, 200, r->keep_alive);
                                   answer->set_header("Content-Type", "text/plain");
                                   answer->set_header("Content-Length",
                                                      static_cast<std::int64_t>(std::strlen(body)));
                                   answer->write(body, std::strlen(body));
                                   respond(answer, false);
                                   return 0;
                               });
    auto acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
        rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"), 0),
        AF_INET);
    if (!acceptor->is_open())
        return 0;
    const auto port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
    std::function<void()> accept_next = [&] {
        acceptor->accept(0, [&](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    };
    accept_next();

    std::atomic<bool> done{false};
    std::string output;
    std::thread client([&] {
        output = output_of(wrk(port));
        done = true;
    });
    auto loop = rivlet::runloop::instance();
    void* check = loop->create_timer(20);
    std::function<void(void*)> watch = [&](void*) {
        if (done)
            loop->stop();
        else
            loop->schedule(check, watch);
    };
    loop->schedule(check, watch);
    loop->run(rivlet::runloop::until_stopped);
    loop->cancel(check);
    client.join();
    acceptor->close();
    std::printf("ours:\n%s\n", output.c_str());
    return requests_per_second(output);
}

double measure_nginx() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("http_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::uint16_t port = free_port();
    const std::string conf = (folder / "nginx.conf").string();
    std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << (folder / "nginx.pid").string()
                        << ";\nerror_log " << (folder / "error.log").string()
                        << ";\nevents { worker_connections 1024; }\n"
                           "http {\n  access_log off;\n  client_body_temp_path "
                        << folder.string() << ";\n  proxy_temp_path " << folder.string()
                        << ";\n  fastcgi_temp_path " << folder.string() << ";\n  uwsgi_temp_path "
                        << folder.string() << ";\n  scgi_temp_path " << folder.string()
                        << ";\n  keepalive_requests 1000000;\n"
                        << "  server {\n    listen 127.0.0.1:" << port
                        << ";\n    location /bench { default_type text/plain; return 200 \""
                        << "hello, world\\n"
                        << "\"; }\n  }\n}\n";
    std::string error_log = (folder / "error.log").string();
    std::string prefix = folder.string() + "/";
    const char* argv[] = {"nginx",        "-e", error_log.c_str(), "-p",
                          prefix.c_str(), "-c", conf.c_str(),      nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::printf("nginx could not be started\n");
        return 0;
    }
    // Ready once it accepts.
    for (int waited = 0; waited < 5000; waited += 20) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string output = output_of(wrk(port));
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("nginx:\n%s\n", output.c_str());
    return requests_per_second(output);
}

} // namespace

int main() {
    rivlet::log::set_level(rivlet::log::error);
    const double ours = measure_ours();
    const double nginx = measure_nginx();
    std::printf("requests/second: ours %.0f, nginx %.0f, ratio ours/nginx %.2f\n", ours, nginx,
                nginx > 0 ? ours / nginx : 0.0);
    return ours > 0 && nginx > 0 ? 0 : 1;
}
