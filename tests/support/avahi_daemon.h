// avahi-daemon run by a test in mount and network namespaces of its own (so nothing leaves the
// machine), with its pid file in the test's folder; an environment variable set for one scope; and for
// registrations: hosts of their own (network and mount namespaces) linked by a veth pair, each with
// its own D-Bus system bus and an avahi-daemon on it, and avahi-browse and avahi-publish run on them.
#pragma once

#include "support/child_wait.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/unix_listener.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

class environment_scope {
public:
    environment_scope(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~environment_scope() { ::unsetenv(name_); }

private:
    const char* name_;
};

class avahi_daemon {
public:
    explicit avahi_daemon(const tavrel_test::temp_folder& folder) {
        std::filesystem::create_directories(folder / "run");
        std::filesystem::create_directories("/run/avahi-daemon");
        std::ofstream(folder / "avahi-daemon.conf")
            << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=no\nallow-interfaces=lo\n"
               "[publish]\ndisable-publishing=yes\n";
        std::vector<std::string> arguments = {
            "unshare",
            "--mount",
            "--net",
            "sh",
            "-c",
            "mount --bind \"$1\" /run/avahi-daemon && ip link set lo up && "
            "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$2\"",
            "sh",
            folder / "run",
            folder / "avahi-daemon.conf"};
        spawn_setup setup;
        setup.input.clear();
        setup.output_file = "/dev/null";
        pid_ = spawn_program(std::move(arguments), setup);
    }
    ~avahi_daemon() { stop(); }

    void stop() {
        if (pid_ <= 0)
            return;
        stop_child(pid_, SIGTERM, 30000, "avahi-daemon");
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// One process started by a test, killed when the test process ends however it ends, optionally inside
// a host's namespaces, with extra environment variables and its output in a file.
class child_process {
public:
    child_process() = default;
    child_process(const std::vector<std::string>& arguments, pid_t namespaces_of = 0,
                  const std::vector<std::string>& environment = {}, const std::string& output = "/dev/null") {
        start(arguments, namespaces_of, environment, output);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() { stop(); }

    void start(const std::vector<std::string>& arguments, pid_t namespaces_of = 0,
               const std::vector<std::string>& environment = {}, const std::string& output = "/dev/null") {
        stop();
        // Everything the child needs is made before fork: the test process has threads. So has a forked
        // child under ThreadSanitizer (the detector's own), and a process of threads cannot enter a mount
        // namespace: nsenter, a program of one, enters the host's and becomes the command.
        std::vector<std::string> argument_copy;
        if (namespaces_of > 0) {
            const std::string namespaces = "/proc/" + std::to_string(namespaces_of) + "/ns/";
            argument_copy = {"nsenter", "--net=" + namespaces + "net", "--mount=" + namespaces + "mnt", "--"};
        }
        argument_copy.insert(argument_copy.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : argument_copy)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        spawn_setup variables;
        variables.settings = environment;
        std::vector<std::string> environment_copy = environment_for(variables);
        std::vector<char*> envp;
        for (std::string& variable : environment_copy)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(126);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (const int fd : {out, in})
            if (fd >= 0)
                ::close(fd);
        if (pid_ < 0)
            pid_ = 0;
    }

    pid_t pid() const { return pid_; }
    // True once the process has ended (and was reaped).
    bool ended() {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = 0;
        return true;
    }
    // Waits for the end (killed after a generous bound); the exit status, -1 after a signal.
    int wait(int bound_ms = 120000) {
        if (pid_ > 0) {
            exit_status_ = wait_child(pid_, bound_ms, "a test's child process").code();
            pid_ = 0;
        }
        return exit_status_;
    }
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0)
            return;
        ::kill(pid_, signal);
        wait(30000);
    }

private:
    pid_t pid_ = 0;
    int exit_status_ = -1;
};

// Waits (sleeping in short steps, up to a generous bound) for condition; its last result.
inline bool wait_until(const std::function<bool()>& condition, int bound_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The socket of this process's own system bus. libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process,
// so every bus that a test starts for the process itself listens on this one path.
inline const std::string& process_bus_socket() {
    struct holder {
        holder() {
            folder = (std::filesystem::temp_directory_path() / ("tavrel-bus-" + std::to_string(::getpid())))
                         .string();
            std::filesystem::create_directories(folder);
            socket = folder + "/system_bus_socket";
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        }
        ~holder() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        std::string folder;
        std::string socket;
    };
    static const holder process_bus;
    return process_bus.socket;
}

// A D-Bus system bus of the test's own, on a socket path, with a configuration that lets every local
// user own and call anything.
class dbus_daemon {
public:
    dbus_daemon(const tavrel_test::temp_folder& folder, const std::string& name, const std::string& socket)
        : socket_(socket) {
        const std::string configuration = folder / (name + "-bus.conf");
        std::ofstream(configuration)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
            << socket << "</listen>\n  <auth>EXTERNAL</auth>\n"
            << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n"
               "</busconfig>\n";
        std::filesystem::remove(socket);
        process_.start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + configuration}, 0, {},
                       folder / (name + "-bus.log"));
        ready_ = wait_until([&] { return listens_at(socket_) || process_.ended(); }) && listens_at(socket_);
    }
    ~dbus_daemon() {
        process_.stop();
        std::error_code ignored;
        std::filesystem::remove(socket_, ignored);
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_; }

private:
    std::string socket_;
    child_process process_;
    bool ready_ = false;
};

// A host of its own: network and mount namespaces kept by a holder process, with loopback up and a
// private /run/avahi-daemon (a folder of the test's), its D-Bus system bus, and an avahi-daemon on that
// bus that the test starts and stops. Its interface is "veth0" once linked to another host.
class avahi_host {
public:
    avahi_host(const tavrel_test::temp_folder& folder, const std::string& name, const std::string& bus_socket)
        : folder_(folder), name_(name), run_(folder / (name + "-run")), bus_(folder, name, bus_socket) {
        std::filesystem::create_directories(run_);
        std::filesystem::create_directories("/run/avahi-daemon");
        std::ofstream(folder / (name + "-avahi.conf"))
            << "[server]\nhost-name=" << name
            << "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=veth0\n"
               "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               // Room for a thousand printers' eight records each (4,096 by default).
               "cache-entries-max=16384\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        holder_.start({"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                       "ip link set lo up && mount --bind \"$1\" /run/avahi-daemon && exec sleep infinity",
                       "sh", run_});
        // The holder is ready once its mount is in place.
        ready_ = bus_.ready() && wait_until([&] {
                     return read_file("/proc/" + std::to_string(holder_.pid()) + "/comm") == "sleep\n" ||
                            holder_.ended();
                 }) &&
                 !holder_.ended();
    }
    ~avahi_host() {
        stop_avahi();
        holder_.stop(SIGKILL);
    }

    bool ready() const { return ready_; }
    pid_t pid() const { return holder_.pid(); }
    std::string bus_address() const { return bus_.address(); }
    std::string pid_file() const { return run_ + "/pid"; }

    // Runs a command inside the host; its exit status.
    int run(const std::vector<std::string>& arguments) {
        child_process command(arguments, pid());
        return command.wait();
    }

    // Starts avahi-daemon and waits until it serves its bus; false when it does not.
    bool start_avahi() {
        const std::string log = folder_ / (name_ + "-avahi.log");
        avahi_.start({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                      folder_ / (name_ + "-avahi.conf")},
                     pid(), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()}, log);
        return wait_until([&] {
                   return read_file(log).find("Server startup complete") != std::string::npos ||
                          avahi_.ended();
               }) &&
               !avahi_.ended();
    }
    void stop_avahi() { avahi_.stop(); }
    // Sends avahi-daemon a signal: SIGSTOP holds up every answer it owes until SIGCONT.
    void signal_avahi(int signal) {
        if (avahi_.pid() > 0)
            ::kill(avahi_.pid(), signal);
    }
    std::string avahi_log() const { return read_file(folder_ / (name_ + "-avahi.log")); }

    // A process run inside the host on its bus, its output in the test's folder.
    void spawn(child_process& process, const std::vector<std::string>& arguments, const std::string& output) {
        process.start(arguments, pid(), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()}, output);
    }

private:
    const tavrel_test::temp_folder& folder_;
    std::string name_;
    std::string run_;
    dbus_daemon bus_;
    child_process holder_;
    child_process avahi_;
    bool ready_ = false;
};

// A veth pair between two hosts, "veth0" in each, addressed 10.77.0.1 and 10.77.0.2, multicast on.
inline bool link_hosts(avahi_host& first, avahi_host& second) {
    return first.run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns",
                      std::to_string(second.pid())}) == 0 &&
           first.run({"ip", "addr", "add", "10.77.0.1/24", "dev", "veth0"}) == 0 &&
           second.run({"ip", "addr", "add", "10.77.0.2/24", "dev", "veth0"}) == 0 &&
           first.run({"ip", "link", "set", "veth0", "up", "multicast", "on"}) == 0 &&
           second.run({"ip", "link", "set", "veth0", "up", "multicast", "on"}) == 0;
}

// One line of `avahi-browse -p` split at its ";" with the label escapes (\032, \.) undone.
inline std::vector<std::string> browse_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (c == ';') {
            fields.emplace_back();
        } else if (c == '\\' && at + 3 < line.size() &&
                   std::isdigit(static_cast<unsigned char>(line[at + 1])) &&
                   std::isdigit(static_cast<unsigned char>(line[at + 2])) &&
                   std::isdigit(static_cast<unsigned char>(line[at + 3]))) {
            fields.back() += static_cast<char>(std::stoi(line.substr(at + 1, 3)));
            at += 3;
        } else if (c == '\\' && at + 1 < line.size()) {
            fields.back() += line[++at];
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

} // namespace tavrel_test
