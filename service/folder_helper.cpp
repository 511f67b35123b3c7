// The folder helper: the service's side (the helper started as this program afresh, watched by a thread
// that reads its answers and log lines and makes it again when it ends; the calls asked and their
// answers) and the helper's (each request run on its folder's worker, its answer sent back). One message
// is one datagram: a serial, then texts.
#include "folder_helper.h"

#include "folder_workers.h"

#include "Rivlet/RVLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::folder_helper {

namespace {

using steady = std::chrono::steady_clock;

// Paths and names, far below this.
constexpr std::size_t max_message_bytes = 256 * 1024;
// The kind of request that sets the helper's log level to the service's.
const char* const log_level_kind = "log-level";
// What a helper sends first, once it serves.
const char* const ready_word = "ready";
// The question the helper answers at once, beside all folder work, and its answer: a helper that does
// not is stopped or starved, whatever its folders do.
const char* const ping_kind = "ping";
const char* const pong_word = "pong";
// The helper's name (its argv[0] and its process name) and where it finds its channel; its error
// output is its log's socket.
const char* const helper_name = "tavrel-folders";
constexpr int channel_descriptor = 3;
// A helper that lived this long ended by chance: the next is made at once. Sooner, each one waits
// twice as long as the one before, up to the most.
constexpr auto lived_long = std::chrono::seconds(60);
constexpr int most_wait_s = 30;
// How long an ended helper's process, or the last one at the program's end, is waited for.
constexpr auto exit_wait = std::chrono::seconds(2);
// How often, while calls wait, whether the helper was ended while a call holds it is looked at.
constexpr int look_interval_ms = 1000;

struct kind_entry {
    handler work;
    bool immediate = false;
};

struct registry {
    std::mutex mutex;
    std::map<std::string, kind_entry> kinds;
};

registry& kinds() {
    static registry* shared = new registry;
    return *shared;
}

void put_number(std::string& bytes, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool take_number(const char*& at, const char* end, std::uint64_t& value, std::size_t size) {
    if (static_cast<std::size_t>(end - at) < size)
        return false;
    value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    at += size;
    return true;
}

std::string encode(std::uint64_t serial, const fields& texts) {
    std::string bytes;
    put_number(bytes, serial, 8);
    put_number(bytes, texts.size(), 4);
    for (const std::string& text : texts) {
        put_number(bytes, text.size(), 4);
        bytes += text;
    }
    return bytes;
}

bool decode(const char* at, std::size_t size, std::uint64_t& serial, fields& texts) {
    const char* const end = at + size;
    std::uint64_t count = 0;
    if (!take_number(at, end, serial, 8) || !take_number(at, end, count, 4))
        return false;
    texts.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        if (!take_number(at, end, length, 4) || static_cast<std::uint64_t>(end - at) < length)
            return false;
        texts.emplace_back(at, static_cast<std::size_t>(length));
        at += length;
    }
    return at == end;
}

// ---- the helper's side

// The helper's end of the channel; the workers answer on it as long as one of them may still.
struct answers {
    int socket = -1;
    std::mutex mutex;
    explicit answers(int descriptor) : socket(descriptor) {}
    ~answers() { ::close(socket); }
    answers(const answers&) = delete;
    answers& operator=(const answers&) = delete;

    void send(std::uint64_t serial, const fields& texts) {
        const std::string bytes = encode(serial, texts);
        const std::lock_guard<std::mutex> lock(mutex);
        (void)!::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
};

kind_entry entry_of(const std::string& kind) {
    registry& shared = kinds();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    const auto found = shared.kinds.find(kind);
    return found == shared.kinds.end() ? kind_entry{} : found->second;
}

// The answer of work that ran: "1", then what it found; "0" alone when it failed.
fields answer_of(const handler& run, const fields& asked) {
    fields answer{"1"};
    try {
        fields found = run(asked);
        answer.insert(answer.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
    } catch (const std::exception& failure) {
        RV_LOG(rivlet::log::error, "file work failed: %s", failure.what());
        answer = {"0"};
    }
    return answer;
}

// Takes requests until the service's end closes: [kind, folder, peer, what was asked...]. An answer
// starts with "1" for work that ran, "0" for work that could not. Then the process ends: a call a worker
// still waits on ends it for good once answered.
[[noreturn]] void serve(int socket) {
    const auto out = std::make_shared<answers>(socket);
    out->send(0, {ready_word});
    std::vector<char> buffer(max_message_bytes);
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::uint64_t serial = 0;
        fields message;
        if (!decode(buffer.data(), static_cast<std::size_t>(got), serial, message) || message.size() < 3)
            continue;
        const std::string folder = std::move(message[1]);
        const std::string peer = std::move(message[2]);
        if (message[0] == ping_kind) {
            out->send(0, {pong_word});
            continue;
        }
        if (message[0] == log_level_kind) {
            if (message.size() > 3)
                rivlet::log::set_level(std::atoi(message[3].c_str()));
            continue;
        }
        kind_entry entry = entry_of(message[0]);
        fields asked(std::make_move_iterator(message.begin() + 3), std::make_move_iterator(message.end()));
        if (!entry.work) {
            if (serial != 0)
                out->send(serial, {"0"});
            continue;
        }
        if (entry.immediate) {
            try {
                entry.work(asked);
            } catch (const std::exception& failure) {
                RV_LOG(rivlet::log::error, "a request to the folder helper failed: %s", failure.what());
            }
            continue;
        }
        auto work = [out, serial, run = std::move(entry.work), asked = std::move(asked)] {
            out->send(serial, answer_of(run, asked));
        };
        if (!folder_workers::run(folder, std::move(work), peer))
            out->send(serial, {"0"});
    }
    ::_exit(0);
}

// Whether descriptor is a local socket of type.
bool local_socket(int descriptor, int type) {
    int domain = 0;
    int kind = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return false;
    size = sizeof kind;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &kind, &size) == 0 && kind == type;
}

// Whether the other end of the channel was made by the process that started this one, as this user.
bool channel_of_parent(int descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.pid == ::getppid() && peer.uid == ::getuid();
}

// ---- the service's side

// The service's end of one helper's channel, closed once no call sends on it any more.
struct channel_end {
    int socket;
    explicit channel_end(int descriptor) : socket(descriptor) {}
    ~channel_end() { ::close(socket); }
    channel_end(const channel_end&) = delete;
    channel_end& operator=(const channel_end&) = delete;
};

// One helper process, as the watching thread keeps it.
struct helper_run {
    pid_t pid = -1;
    int pidfd = -1; // -1 where the system has none
    int log = -1;   // the helper's error output; -1 once it ended
    std::shared_ptr<channel_end> channel;
    steady::time_point started{};
    std::string log_line; // the start of a line not ended yet
    bool first = false;
};

struct asked_call {
    std::string folder;
    std::function<void(fields)> then;
};

struct folder_state {
    std::size_t asked = 0;
    steady::time_point since{};
};

struct client {
    std::mutex sending;                   // taken first; one request at a time, in the order asked
    std::mutex mutex;                     // the state below
    bool own_process = false;             // else the calls run on this process's folder workers
    bool ending = false;                  // finish has begun
    std::shared_ptr<channel_end> channel; // the helper that serves now; null while none does
    int wake[2] = {-1, -1};               // wakes the watching thread
    std::thread watcher;
    std::vector<std::string> environment; // the program's when the first helper started
    std::uint64_t next = 1;
    std::map<std::uint64_t, asked_call> calls;
    std::map<std::string, folder_state> folders;
    // Helpers that ended and have not been reaped yet: a call of theirs may still be under way.
    std::size_t unreaped = 0;
    std::function<void()> ended_gone; // told when none is left and one serves
    // The helper's answer to the last question asked of it has not come since then.
    bool ping_waiting = false;
    steady::time_point ping_since{};
};

// Never destroyed: answers may come while the program ends.
client& the_client() {
    static client* shared = new client;
    return *shared;
}

void wake_watcher(client& self) {
    if (self.wake[1] >= 0)
        (void)!::write(self.wake[1], "x", 1);
}

// Writes the helper's whole lines into this process's error output, each in one write.
void relay_lines(std::string& pending, const char* bytes, std::size_t size) {
    pending.append(bytes, size);
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        (void)!::write(STDERR_FILENO, pending.data() + start, end + 1 - start);
        start = end + 1;
    }
    pending.erase(0, start);
    // A line longer than any the log writes is passed on as it stands.
    if (pending.size() > 64 * 1024) {
        (void)!::write(STDERR_FILENO, pending.data(), pending.size());
        pending.clear();
    }
}

// Passes on what the helper's log holds now: one read, or all of it when to_end (a helper that writes
// without end never keeps its answers waiting). False once the log ended.
bool relay_log(helper_run& run, std::vector<char>& buffer, bool to_end) {
    for (;;) {
        const ssize_t got = ::recv(run.log, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            relay_lines(run.log_line, buffer.data(), static_cast<std::size_t>(got));
            if (to_end)
                continue;
            return true;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Takes the call serial off the calls waiting: its folder waits for one call less. Null when it does not
// wait (any more). The caller holds the mutex.
std::function<void(fields)> take_call(client& self, std::uint64_t serial, bool* found_call = nullptr) {
    const auto found = self.calls.find(serial);
    if (found_call != nullptr)
        *found_call = found != self.calls.end();
    if (found == self.calls.end())
        return nullptr;
    std::function<void(fields)> then = std::move(found->second.then);
    const auto folder = self.folders.find(found->second.folder);
    if (folder != self.folders.end() && --folder->second.asked == 0)
        self.folders.erase(folder);
    else if (folder != self.folders.end())
        folder->second.since = steady::now();
    self.calls.erase(found);
    return then;
}

// Hands the answer of the call serial to its caller.
void deliver(client& self, std::uint64_t serial, fields answer) {
    std::function<void(fields)> then;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        bool waited = false;
        then = take_call(self, serial, &waited);
        if (!waited)
            return;
    }
    if (!answer.empty() && answer.front() == "1")
        answer.erase(answer.begin());
    else
        answer.clear();
    if (then)
        then(std::move(answer));
}

// Sends a request on channel; the caller holds the sending mutex.
// Never waits: a helper that stopped taking requests (stopped, or starved) holds no thread of this
// program, and the request is not sent.
bool send_on(const channel_end& channel, const std::string& bytes) {
    return bytes.size() <= max_message_bytes &&
           ::send(channel.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(bytes.size());
}

// Tells whoever waits for them that no ended helper is left while one serves.
void tell_ended_gone(client& self) {
    std::function<void()> told;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.unreaped != 0 || !self.channel || self.ending)
            return;
        told = self.ended_gone;
    }
    if (told)
        told();
}

// One helper that ended has been reaped.
void reaped_one(client& self) {
    const std::lock_guard<std::mutex> lock(self.mutex);
    if (self.unreaped > 0)
        --self.unreaped;
}

std::string log_level_request() {
    return encode(0, {log_level_kind, std::string(), std::string(), std::to_string(rivlet::get_log_level())});
}

// The descriptor moved above those the spawn sets (the service may have started without standard
// descriptors, so that a socket took one of them), closed on exec.
int moved_up(int descriptor) {
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
    ::close(descriptor);
    return moved;
}

// Starts a helper: this program afresh, its signals as at a start, holding its standard input and
// output on /dev/null, its error output on its log's socket and its channel, and nothing else. 0, or
// the error.
int spawn_helper(const client& self, helper_run& run) {
    int channel[2];
    int log[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        return errno;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, log) != 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return error;
    }
    const int helper_channel = moved_up(channel[1]);
    const int helper_log = moved_up(log[1]);
    int error = helper_channel < 0 || helper_log < 0 ? EMFILE : 0;
    pid_t pid = -1;
    if (error == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, helper_log, STDERR_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, helper_channel, channel_descriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, channel_descriptor + 1);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string name = helper_name;
        char* const arguments[] = {name.data(), nullptr};
        std::vector<char*> environment;
        for (const std::string& entry : self.environment)
            environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);
        error = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environment.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    if (helper_channel >= 0)
        ::close(helper_channel);
    if (helper_log >= 0)
        ::close(helper_log);
    if (error != 0) {
        ::close(channel[0]);
        ::close(log[0]);
        return error;
    }
    // Room for the requests of a burst of jobs, which a helper that serves takes at once: a full channel
    // refuses a request rather than wait.
    const int room = 4 << 20;
    if (::setsockopt(channel[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(channel[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    run.pid = pid;
    // Nothing else in this program waits for its children by any pid: this one stays its until reaped.
    run.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    run.log = log[0];
    run.channel = std::make_shared<channel_end>(channel[0]);
    run.started = steady::now();
    run.log_line.clear();
    return 0;
}

// Makes run the helper that serves, unless the program ends: it hears the log level first.
void serve_by(client& self, const helper_run& run) {
    const std::lock_guard<std::mutex> sending(self.sending);
    send_on(*run.channel, log_level_request());
    const std::lock_guard<std::mutex> lock(self.mutex);
    if (!self.ending)
        self.channel = run.channel;
}

// The state letter /proc/<path>/stat gives, or 0 when it cannot be read.
char process_state(const char* path) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    char text[512];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char* const name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : 0;
}

// Whether the helper's first thread has ended while the process has not: it was killed, and a call
// that never ends with a signal keeps it.
bool ended_but_held(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const char state = process_state(path);
    return state == 'Z' || state == 'X';
}

// Whether the helper has ended but a thread of it waits, beyond any signal, in a call on a folder: a
// thread merely ending never waits that way.
bool held_by_a_call(pid_t pid) {
    if (!ended_but_held(pid))
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* const folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return false;
    bool held = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        held = held || process_state((tasks + "/" + entry->d_name + "/stat").c_str()) == 'D';
    }
    ::closedir(folder);
    return held;
}

// Reaps the helper once its process has ended, waiting until deadline at most, or, when
// until_finish, until finish wakes this thread, or, when unless_held, until a call is found to hold its
// end; false when it has not ended by then. how says how it ended.
bool reap(client& self, helper_run& run, steady::time_point deadline, bool until_finish, std::string& how,
          bool unless_held = false) {
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(run.pid, &status, WNOHANG);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped == run.pid || reaped < 0) {
            how.clear();
            if (reaped == run.pid && WIFSIGNALED(status))
                how = ", killed by signal " + std::to_string(WTERMSIG(status));
            else if (reaped == run.pid)
                how = ", with exit code " + std::to_string(WEXITSTATUS(status));
            if (run.pidfd >= 0)
                ::close(run.pidfd);
            run.pidfd = -1;
            run.pid = -1;
            return true;
        }
        const auto left = deadline - steady::now();
        if (left <= steady::duration::zero() || (unless_held && held_by_a_call(run.pid)))
            return false;
        pollfd watched[2] = {{run.pidfd, POLLIN, 0}, {until_finish ? self.wake[0] : -1, POLLIN, 0}};
        // Without a pidfd, or while a held end is looked for, looked at again every few milliseconds.
        const int left_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        if (::poll(watched, 2, run.pidfd >= 0 && !unless_held ? left_ms : std::min(left_ms, 5)) > 0 &&
            watched[1].revents != 0) {
            {
                const std::lock_guard<std::mutex> lock(self.mutex);
                if (self.ending)
                    return false;
            }
            char drained[64];
            (void)!::read(self.wake[0], drained, sizeof drained);
        }
    }
}

// Lets go of what this process holds of the helper, once what its log still held is passed on.
void close_run(helper_run& run, std::vector<char>& buffer) {
    if (run.log >= 0) {
        relay_log(run, buffer, true);
        ::close(run.log);
    }
    run.log = -1;
    if (!run.log_line.empty())
        (void)!::write(STDERR_FILENO, run.log_line.data(), run.log_line.size());
    run.log_line.clear();
    run.channel.reset();
}

enum class watch_end { program, helper };

// Reads run's answers and log lines until its channel ends (the helper ended), it is found killed while
// a call holds it, or the program ends. Helpers that ended before while a call held them are reaped here
// once they end.
watch_end watch(client& self, helper_run& run, std::vector<helper_run>& held, std::vector<char>& buffer) {
    auto next_look = steady::now();
    bool waited = false; // calls waited at the last look
    for (;;) {
        std::vector<pollfd> watched = {
            {self.wake[0], POLLIN, 0}, {run.channel->socket, POLLIN, 0}, {run.log, POLLIN, 0}};
        for (const helper_run& old : held)
            watched.push_back({old.pidfd, POLLIN, 0});
        bool waiting = false;
        {
            const std::lock_guard<std::mutex> lock(self.mutex);
            if (self.ending)
                return watch_end::program;
            waiting = !self.calls.empty();
        }
        // Helpers held without a pidfd are looked at with the calls.
        const int timeout = waiting || !held.empty() ? look_interval_ms : -1;
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR)
            return watch_end::helper;
        // Asked at once when calls begin to wait, then once a look.
        const bool first_wait = waiting && !waited;
        waited = waiting;
        if (waiting && (first_wait || steady::now() >= next_look)) {
            if (ended_but_held(run.pid))
                return watch_end::helper;
            next_look = steady::now() + std::chrono::milliseconds(look_interval_ms);
            bool ask = false;
            {
                const std::lock_guard<std::mutex> lock(self.mutex);
                ask = !self.ping_waiting;
                if (ask) {
                    self.ping_waiting = true;
                    self.ping_since = steady::now();
                }
            }
            if (ask)
                send_on(*run.channel, encode(0, {ping_kind, std::string(), std::string()}));
        }
        bool reaped_held = false;
        for (auto old = held.begin(); old != held.end();) {
            std::string how;
            if (reap(self, *old, steady::now(), false, how)) {
                old = held.erase(old);
                reaped_one(self);
                reaped_held = true;
            } else {
                ++old;
            }
        }
        if (reaped_held)
            tell_ended_gone(self);
        if (watched[0].revents != 0) {
            char drained[64];
            (void)!::read(self.wake[0], drained, sizeof drained);
        }
        if (run.log >= 0 && watched[2].revents != 0 && !relay_log(run, buffer, false)) {
            ::close(run.log);
            run.log = -1;
        }
        if (watched[1].revents == 0)
            continue;
        const ssize_t got = ::recv(run.channel->socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            // finish closed the channel.
            const std::lock_guard<std::mutex> lock(self.mutex);
            return self.ending ? watch_end::program : watch_end::helper;
        }
        std::uint64_t serial = 0;
        fields answer;
        if (!decode(buffer.data(), static_cast<std::size_t>(got), serial, answer) || answer.empty())
            continue;
        if (serial != 0) {
            deliver(self, serial, std::move(answer));
        } else if (answer.front() == pong_word) {
            const std::lock_guard<std::mutex> lock(self.mutex);
            self.ping_waiting = false;
        } else if (answer.front() == ready_word && !run.first)
            RV_LOG(rivlet::log::info, "a new process makes the calls on printers' folders (pid %d)",
                   static_cast<int>(run.pid));
    }
}

// No helper serves from now on: its calls still waiting are answered empty at once.
void lose_helper(client& self, helper_run& run) {
    // A send still under way on its channel ends now, whatever the helper does.
    ::shutdown(run.channel->socket, SHUT_RDWR);
    std::vector<std::function<void(fields)>> unanswered;
    {
        const std::lock_guard<std::mutex> sending(self.sending);
        const std::lock_guard<std::mutex> lock(self.mutex);
        // Counted before its calls hear of its end: what they made there is looked at once it is gone.
        ++self.unreaped;
        self.ping_waiting = false;
        if (self.channel == run.channel)
            self.channel.reset();
        while (!self.calls.empty())
            unanswered.push_back(take_call(self, self.calls.begin()->first));
    }
    for (std::function<void(fields)>& then : unanswered)
        if (then)
            then(fields());
}

// The seconds until the next helper, given how long the last one lived and the wait before it (-1 for
// none yet).
int next_wait_s(steady::duration lived, int last_wait_s) {
    if (last_wait_s < 0 || lived >= lived_long)
        return 0;
    return std::min(std::max(1, 2 * last_wait_s), most_wait_s);
}

// Waits for s seconds, or until finish wakes this thread; false when the program ends.
bool wait_to_restart(client& self, int seconds) {
    const auto deadline = steady::now() + std::chrono::seconds(seconds);
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(self.mutex);
            if (self.ending)
                return false;
        }
        const auto left = deadline - steady::now();
        if (left <= steady::duration::zero())
            return true;
        pollfd watched{self.wake[0], POLLIN, 0};
        const int left_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        if (::poll(&watched, 1, left_ms) > 0) {
            char drained[64];
            (void)!::read(self.wake[0], drained, sizeof drained);
        }
    }
}

void watch_helpers(client& self, helper_run run) {
    std::vector<char> buffer(max_message_bytes);
    std::vector<helper_run> held; // ended, their process kept by a call that no signal ends
    int last_wait_s = -1;
    for (;;) {
        if (watch(self, run, held, buffer) == watch_end::program) {
            // The helper sees its channel close and ends at once, its calls still under way unanswered;
            // one that a call on a folder holds ends once that call returns, without this program.
            ::shutdown(run.channel->socket, SHUT_RDWR);
            std::string how;
            reap(self, run, steady::now() + exit_wait, false, how, true);
            close_run(run, buffer);
            return;
        }
        lose_helper(self, run);
        // A helper whose channel closed has ended already; one killed while a call holds it, or whose
        // channel broke, is ended here.
        ::kill(run.pid, SIGKILL);
        const pid_t pid = run.pid;
        const steady::duration lived = steady::now() - run.started;
        std::string how;
        const bool reaped = reap(self, run, steady::now() + exit_wait, true, how);
        close_run(run, buffer);
        if (reaped)
            reaped_one(self);
        if (!reaped) {
            {
                const std::lock_guard<std::mutex> lock(self.mutex);
                if (self.ending)
                    return;
            }
            how = ", but a call that no signal ends still holds it";
            held.push_back(std::move(run));
        }
        int wait_s = next_wait_s(lived, last_wait_s);
        const std::string when = wait_s == 0 ? "at once" : "in " + std::to_string(wait_s) + " s";
        RV_LOG(rivlet::log::error,
               "the process that makes the calls on printers' folders (pid %d) has ended%s: the printers' "
               "folders cannot be reached until a new one serves, started %s",
               static_cast<int>(pid), how.c_str(), when.c_str());
        bool failed_before = false;
        for (;;) {
            last_wait_s = wait_s;
            if (!wait_to_restart(self, wait_s))
                return;
            run = helper_run{};
            const int error = spawn_helper(self, run);
            if (error == 0)
                break;
            wait_s = next_wait_s(steady::duration::zero(), last_wait_s);
            if (!failed_before)
                RV_LOG(rivlet::log::error,
                       "unable to start the process that makes the calls on printers' folders: %s; tried "
                       "again in %d s",
                       std::system_category().message(error).c_str(), wait_s);
            failed_before = true;
        }
        serve_by(self, run);
        tell_ended_gone(self);
    }
}

// The helper's log level follows the service's.
void follow_log_level() {
    rivlet::add_log_level_observer(nullptr, [](rivlet::log::level level) {
        tell(log_level_kind, {std::to_string(static_cast<int>(level))});
    });
}

} // namespace

void handle(const std::string& kind, handler work, bool immediate) {
    registry& shared = kinds();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.kinds[kind] = kind_entry{std::move(work), immediate};
}

bool started_as_helper(int argc, char** argv) {
    return argc == 1 && argv[0] != nullptr && std::strcmp(argv[0], helper_name) == 0;
}

int run_helper() {
    // Started by hand, without the channel the service makes: nothing is done.
    if (!local_socket(channel_descriptor, SOCK_SEQPACKET) || !local_socket(STDERR_FILENO, SOCK_STREAM) ||
        !channel_of_parent(channel_descriptor))
        return 1;
    // The signals meant for the service (a terminal's, a stop's) leave it to the end of the channel.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP})
        ::signal(signal_number, SIG_IGN);
    ::prctl(PR_SET_NAME, helper_name);
    serve(channel_descriptor);
}

bool start_process() {
    client& self = the_client();
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.own_process)
            return true;
    }
    // Every helper gets the program's environment as it was at the start: read later, another thread
    // may be changing it.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        self.environment.emplace_back(*entry);
    helper_run first;
    first.first = true;
    if (::pipe2(self.wake, O_CLOEXEC | O_NONBLOCK) != 0 || spawn_helper(self, first) != 0) {
        for (int& end : self.wake) {
            if (end >= 0)
                ::close(end);
            end = -1;
        }
        self.environment.clear();
        return false;
    }
    serve_by(self, first);
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        self.own_process = true;
    }
    self.watcher = std::thread(watch_helpers, std::ref(self), std::move(first));
    follow_log_level();
    return true;
}

bool call(const std::string& folder, const std::string& peer, const std::string& kind, fields asked,
          std::function<void(fields answer)> then) {
    client& self = the_client();
    // What a call not sent holds goes once the locks are let go: it may ask for a call of its own.
    std::function<void(fields)> not_sent;
    const std::lock_guard<std::mutex> sending(self.sending);
    std::uint64_t serial = 0;
    std::string bytes;
    std::shared_ptr<channel_end> channel;
    bool first_waiting = false;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.ending || (self.own_process && !self.channel))
            return false;
        channel = self.channel;
        serial = self.next++;
        if (channel) {
            fields message{kind, folder, peer};
            message.insert(message.end(), asked.begin(), asked.end());
            bytes = encode(serial, message);
            if (bytes.size() > max_message_bytes)
                return false;
        }
        folder_state& state = self.folders[folder];
        if (state.asked++ == 0)
            state.since = steady::now();
        first_waiting = self.calls.empty();
        self.calls[serial] = asked_call{folder, std::move(then)};
    }
    bool sent = false;
    if (channel) {
        sent = send_on(*channel, bytes);
        // The helper's watch looks at it more often while calls wait.
        if (sent && first_waiting)
            wake_watcher(self);
    } else if (const kind_entry entry = entry_of(kind); entry.work) {
        // Without a helper process: on the folder's worker here, as the helper would.
        sent = folder_workers::run(
            folder,
            [&self, serial, run = entry.work, asked = std::move(asked)] {
                deliver(self, serial, answer_of(run, asked));
            },
            peer);
    }
    if (sent)
        return true;
    const std::lock_guard<std::mutex> lock(self.mutex);
    not_sent = take_call(self, serial);
    return false;
}

bool tell(const std::string& kind, fields asked) {
    client& self = the_client();
    const std::lock_guard<std::mutex> sending(self.sending);
    std::shared_ptr<channel_end> channel;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.ending || (self.own_process && !self.channel))
            return false;
        channel = self.channel;
    }
    if (!channel) {
        const kind_entry entry = entry_of(kind);
        if (entry.work)
            entry.work(asked);
        return static_cast<bool>(entry.work);
    }
    fields message{kind, std::string(), std::string()};
    message.insert(message.end(), std::make_move_iterator(asked.begin()),
                   std::make_move_iterator(asked.end()));
    return send_on(*channel, encode(0, message));
}

std::int64_t busy_for_ms(const std::string& folder) {
    client& self = the_client();
    const std::lock_guard<std::mutex> lock(self.mutex);
    const auto found = self.folders.find(folder);
    if (found == self.folders.end())
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - found->second.since).count();
}

std::int64_t silent_for_ms() {
    client& self = the_client();
    const std::lock_guard<std::mutex> lock(self.mutex);
    if (!self.ping_waiting)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - self.ping_since).count();
}

void when_ended_helpers_gone(std::function<void()> then) {
    client& self = the_client();
    const std::lock_guard<std::mutex> lock(self.mutex);
    self.ended_gone = std::move(then);
}

bool ended_helpers_held() {
    client& self = the_client();
    const std::lock_guard<std::mutex> lock(self.mutex);
    return self.unreaped != 0;
}

bool finish() {
    client& self = the_client();
    std::shared_ptr<channel_end> channel;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (!self.own_process)
            return self.calls.empty();
        self.ending = true;
        channel = self.channel;
    }
    // The helper sees its channel close and ends (a send under way ends too).
    if (channel)
        ::shutdown(channel->socket, SHUT_RDWR);
    {
        const std::lock_guard<std::mutex> sending(self.sending);
        const std::lock_guard<std::mutex> lock(self.mutex);
        self.channel.reset();
    }
    wake_watcher(self);
    if (self.watcher.joinable())
        self.watcher.join();
    return true;
}

} // namespace tavrel::folder_helper
