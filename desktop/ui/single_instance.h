// One settings window per user: a lock file held for the life of the first process and a Unix socket
// beside it in the user's own folder, on which a second start asks the first to come to the front.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace tavrel::settings {

// The name of the lock file and of the socket.
constexpr const char* instance_name = "{6C457316-2174-49C1-B228-AFD8FAF4863C}";
// A message longer than this is cut; its text has no use beyond waking the first instance.
constexpr std::size_t max_instance_message = 256;
// Peers that may be waiting to say something at once; more are closed unheard.
constexpr std::size_t max_instance_peers = 8;

// The user's own folder for the lock and the socket: $XDG_RUNTIME_DIR/tavrel, else a folder of the
// user's own below the temporary folder. Empty when it cannot be made, or when it is not a real
// folder owned by this user and closed to others.
std::string instance_folder();

class single_instance {
public:
    enum outcome { first, second, unknown };

    single_instance() = default;
    ~single_instance();
    single_instance(const single_instance&) = delete;
    single_instance& operator=(const single_instance&) = delete;

    // Takes the lock in folder. first: this process holds it (the socket listens when it could be
    // made); second: another process holds it; unknown: no lock could be made.
    outcome claim(const std::string& folder);
    // Sends message to the first instance; false when nothing could be sent.
    static bool notify_first(const std::string& folder, const std::string& message);
    // Accepts peers on the run loop from now on; each message of a peer of this user's uid calls
    // handler once, messages of other uids are dropped.
    void listen(std::function<void(const std::string&)> handler);

private:
    void accept_peers();
    void read_peer(int peer);

    int m_lock = -1;
    int m_socket = -1;
    void* m_listening = nullptr;
    std::size_t m_peers = 0;
    std::function<void(const std::string&)> m_handler;
};

} // namespace tavrel::settings
