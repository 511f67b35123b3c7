// The single-instance lock and socket: the folder checks, flock on the lock file, and the socket that
// the first instance accepts on through the run loop, hearing only peers of its own uid.
#include "ui/single_instance.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrel::settings {

namespace {

// A folder is ours when it is a real folder (not a link), owned by this user and closed to others;
// one of ours with a wider mode is closed again.
bool own_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

bool socket_address(const std::string& folder, sockaddr_un& address) {
    const std::string path = folder + "/" + instance_name;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const std::string folder = std::string(runtime) + "/tavrel";
        if (own_folder(folder))
            return folder;
    }
    const char* temporary = std::getenv("TMPDIR");
    const std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
    const std::string folder = base + "/tavrel-" + std::to_string(::getuid());
    if (own_folder(folder))
        return folder;
    RV_LOG(rivlet::log::error, "no folder of this user's own for the instance lock: %s", folder.c_str());
    return std::string();
}

single_instance::~single_instance() {
    if (m_listening != nullptr)
        rivlet::runloop::instance()->cancel(m_listening); // closes the socket
    else if (m_socket >= 0)
        ::close(m_socket);
    if (m_lock >= 0)
        ::close(m_lock);
}

single_instance::outcome single_instance::claim(const std::string& folder) {
    if (folder.empty())
        return unknown;
    const std::string lock_path = folder + "/" + instance_name + ".lock";
    m_lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0)
        return unknown;
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(m_lock);
        m_lock = -1;
        return held ? second : unknown;
    }
    sockaddr_un address{};
    if (!socket_address(folder, address))
        return first;
    // The lock is ours, so a socket file left here belongs to a process that has ended.
    ::unlink(address.sun_path);
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return first;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_socket, static_cast<int>(max_instance_peers)) != 0) {
        RV_LOG(rivlet::log::error, "unable to listen for other instances: %d", errno);
        ::close(m_socket);
        m_socket = -1;
    }
    return first;
}

bool single_instance::notify_first(const std::string& folder, const std::string& message) {
    sockaddr_un address{};
    if (folder.empty() || !socket_address(folder, address))
        return false;
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0)
        return false;
    const std::string text = message.substr(0, max_instance_message);
    const bool sent =
        ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(peer, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    ::close(peer);
    return sent;
}

void single_instance::listen(std::function<void(const std::string&)> handler) {
    if (m_socket < 0 || m_listening != nullptr)
        return;
    m_handler = std::move(handler);
    m_listening = rivlet::runloop::instance()->create_event(m_socket);
    if (m_listening == nullptr)
        return;
    rivlet::runloop::instance()->schedule(m_listening, [this](void*) { accept_peers(); });
}

void single_instance::accept_peers() {
    for (;;) {
        const int peer = ::accept4(m_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0)
            return;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid() || m_peers >= max_instance_peers) {
            ::close(peer);
            continue;
        }
        void* waiting = rivlet::runloop::instance()->create_event(peer);
        if (waiting == nullptr) {
            ::close(peer);
            continue;
        }
        ++m_peers;
        rivlet::runloop::instance()->schedule(waiting, [this, peer](void* event) {
            rivlet::runloop::instance()->cancel(event); // closes peer after this handler
            --m_peers;
            read_peer(peer);
        });
    }
}

// The peer's socket was readable: what it sent so far, up to the bound; a peer that closed unheard
// still counts as a start.
void single_instance::read_peer(int peer) {
    char buffer[max_instance_message];
    const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    const std::string message(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (m_handler)
        m_handler(message);
}

} // namespace tavrel::settings
