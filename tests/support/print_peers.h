// Print peers that need a bus and mDNS: a private dbus-daemon and avahi-daemon, and ippeveprinter
// (which will not start without them), for a test process that has entered network and mount
// namespaces of its own (enter_own_namespaces), so that nothing reaches the machine's bus or network.
#pragma once

#include "support/child_wait.h"
#include "support/own_network.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/unix_listener.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

// Failure guard only.
constexpr int print_peer_guard_ms = 30000;

// Network namespace with only loopback, private mounts. For a child process of the test (or a test
// program that runs every case on its own); false when that cannot be had (not root).
inline bool enter_own_namespaces() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return bring_loopback_up();
}

// A program with its output in a log file of the folder, stopped (SIGTERM) and reaped when this goes.
class peer_process {
public:
    peer_process(std::vector<std::string> arguments, const std::string& log_path) {
        spawn_setup setup;
        setup.output_file = log_path;
        pid_ = spawn_program(std::move(arguments), setup);
    }
    ~peer_process() { stop(); }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid_ <= 0)
            return;
        stop_child(pid_, SIGTERM, 30000, "a print peer");
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits for a condition, polling; false after the guard.
template <class Condition>
bool wait_until(Condition condition, int guard_ms = print_peer_guard_ms) {
    for (int waited = 0; waited < guard_ms; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling for readiness only
    }
    return condition();
}

// A system bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS points this process and its children at it)
// and an avahi-daemon on it, with its runtime folder bound over /run/avahi-daemon; publishing on loopback
// when asked (for registrations that avahi-browse in the same namespace sees).
class private_bus_and_avahi {
public:
    explicit private_bus_and_avahi(const std::string& folder, bool publishing = false) : folder_(folder) {
        const std::string bus = folder + "/bus";
        std::ofstream(folder + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << bus
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow "
               "own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_type=\"*\"/></policy></busconfig>\n";
        bus_ = std::make_unique<peer_process>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork",
                                     "--nopidfile"},
            folder + "/dbus.log");
        if (!wait_until([&] { return listens_at(bus); }))
            return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        std::filesystem::create_directories(folder + "/avahi-run");
        std::filesystem::create_directories("/run/avahi-daemon");
        if (::mount((folder + "/avahi-run").c_str(), "/run/avahi-daemon", nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted_ = true;
        std::ofstream(folder + "/avahi-daemon.conf")
            << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=lo\n"
               // avahi-browse lists this daemon's cache, which its own registrations reach only as
               // answers looped back on lo: room for a thousand printers' eight records each beside
               // the rest (4,096 entries by default, about 510 printers).
               "cache-entries-max=16384\n"
            << (publishing ? "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                           : "[publish]\ndisable-publishing=yes\n");
        ready_ = start_avahi();
    }
    ~private_bus_and_avahi() {
        avahi_.reset();
        bus_.reset();
        if (mounted_)
            ::umount2("/run/avahi-daemon", MNT_DETACH);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    bool ready() const { return ready_; }

    void stop_avahi() { avahi_.reset(); }
    // Stops avahi-daemon and starts it again on the same bus; true once it serves again.
    bool restart_avahi() {
        avahi_.reset();
        return start_avahi();
    }

private:
    bool start_avahi() {
        std::filesystem::remove(folder_ + "/avahi-run/socket");
        avahi_ = std::make_unique<peer_process>(std::vector<std::string>{"avahi-daemon", "--no-drop-root",
                                                                         "--no-chroot", "--no-rlimits", "-f",
                                                                         folder_ + "/avahi-daemon.conf"},
                                                folder_ + "/avahi.log");
        return wait_until([&] { return std::filesystem::exists(folder_ + "/avahi-run/socket"); });
    }

    std::string folder_;
    std::unique_ptr<peer_process> bus_;
    std::unique_ptr<peer_process> avahi_;
    bool mounted_ = false;
    bool ready_ = false;
};

// ippeveprinter on a loopback port, keeping every document it receives in its spool folder.
class ipp_everywhere_printer {
public:
    ipp_everywhere_printer(const std::string& folder, int port)
        : spool_(folder + "/printer-spool"), port_(port) {
        std::filesystem::create_directories(spool_);
        printer_ = std::make_unique<peer_process>(
            std::vector<std::string>{"ippeveprinter", "-2", "-r", "off", "-k", "-d", spool_, "-p",
                                     std::to_string(port), "-f", "application/pdf", "-n", "localhost",
                                     "Test Printer"},
            folder + "/ippeveprinter.log");
    }

    const std::string& spool() const { return spool_; }
    std::string uri() const { return "ipp://localhost:" + std::to_string(port_) + "/ipp/print"; }
    bool running() const { return printer_->running(); }

private:
    std::string spool_;
    int port_;
    std::unique_ptr<peer_process> printer_;
};

} // namespace tavrel_test
