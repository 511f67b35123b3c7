// The folder helper: the service's side (the calls asked and their answers, read on a thread of their
// own, and the helper's log lines, written into the service's) and the helper's (each request run on its
// folder's worker, its answer sent back). One message is one datagram: a serial, then texts.
#include "folder_helper.h"

#include "folder_workers.h"

#include "Rivlet/RVLog.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
// starts with "1" for work that ran, "0" for work that could not.
void serve(int socket, bool own_process) {
    const auto out = std::make_shared<answers>(socket);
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
    // Whatever a worker still waits on: the process ends, and its call ends it for good once answered.
    if (own_process)
        ::_exit(0);
}

// The helper process from the fork on: its error output is the channel of its log lines, nothing of
// the service's is kept (nor the terminal or pipe the service writes to), and the signals meant for the
// service leave it to the end of the channel.
[[noreturn]] void become_helper(int channel, int log) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Standard descriptors the service was started without may have been taken by the two ends.
    const int channel_above = ::fcntl(channel, F_DUPFD_CLOEXEC, 10);
    const int log_above = ::fcntl(log, F_DUPFD_CLOEXEC, 10);
    if (null < 0 || channel_above < 0 || log_above < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
        ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(log_above, STDERR_FILENO) < 0 ||
        ::dup2(channel_above, 3) < 0)
        ::_exit(1);
    ::close_range(4, ~0U, 0);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP})
        ::signal(signal_number, SIG_IGN);
    ::prctl(PR_SET_NAME, "tavrel-folders");
    serve(3, true);
    ::_exit(0);
}

// ---- the service's side

struct asked_call {
    std::string folder;
    std::function<void(fields)> then;
};

struct folder_state {
    std::size_t asked = 0;
    steady::time_point since{};
};

struct client {
    std::mutex sending;       // taken first; one request at a time, in the order asked
    std::mutex mutex;         // the state below
    bool own_process = false; // else the calls run on this process's folder workers
    bool ended = false;
    int socket = -1;
    int log = -1; // the helper's log lines; -1 for none
    pid_t pid = -1;
    std::thread reader;
    std::uint64_t next = 1;
    std::map<std::uint64_t, asked_call> calls;
    std::map<std::string, folder_state> folders;
};

// Never destroyed: answers may come while the program ends.
client& the_client() {
    static client* shared = new client;
    return *shared;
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

// Hands the answer of the call serial to its caller.
void deliver(client& self, std::uint64_t serial, fields answer) {
    std::function<void(fields)> then;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        const auto found = self.calls.find(serial);
        if (found == self.calls.end())
            return;
        then = std::move(found->second.then);
        const auto folder = self.folders.find(found->second.folder);
        if (folder != self.folders.end() && --folder->second.asked == 0)
            self.folders.erase(folder);
        else if (folder != self.folders.end())
            folder->second.since = steady::now();
        self.calls.erase(found);
    }
    if (!answer.empty() && answer.front() == "1")
        answer.erase(answer.begin());
    else
        answer.clear();
    if (then)
        then(std::move(answer));
}

void read_answers(client& self) {
    std::vector<char> buffer(max_message_bytes);
    std::string log_line;
    pollfd watched[2] = {{self.socket, POLLIN, 0}, {self.log, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, self.log >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (self.log >= 0 && watched[1].revents != 0) {
            const ssize_t got = ::read(self.log, buffer.data(), buffer.size());
            if (got > 0)
                relay_lines(log_line, buffer.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                watched[1].fd = -1;
        }
        if (watched[0].revents == 0)
            continue;
        const ssize_t got = ::recv(self.socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::uint64_t serial = 0;
        fields answer;
        if (decode(buffer.data(), static_cast<std::size_t>(got), serial, answer) && !answer.empty())
            deliver(self, serial, std::move(answer));
    }
    if (!log_line.empty())
        (void)!::write(STDERR_FILENO, log_line.data(), log_line.size());
    const std::lock_guard<std::mutex> lock(self.mutex);
    if (!self.ended)
        RV_LOG(
            rivlet::log::error,
            "the process that makes the calls on printers' folders has ended: jobs of folder printers fail");
    self.ended = true;
}

// The helper's log level follows the service's.
void follow_log_level() {
    rivlet::add_log_level_observer(nullptr, [](rivlet::log::level level) {
        tell(log_level_kind, {std::to_string(static_cast<int>(level))});
    });
    tell(log_level_kind, {std::to_string(rivlet::get_log_level())});
}

} // namespace

void handle(const std::string& kind, handler work, bool immediate) {
    registry& shared = kinds();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.kinds[kind] = kind_entry{std::move(work), immediate};
}

bool start_process() {
    client& self = the_client();
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.own_process)
            return true;
        int channel[2];
        int log[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
            return false;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, log) != 0) {
            ::close(channel[0]);
            ::close(channel[1]);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0)
            become_helper(channel[1], log[1]);
        ::close(channel[1]);
        ::close(log[1]);
        if (pid < 0) {
            ::close(channel[0]);
            ::close(log[0]);
            return false;
        }
        self.socket = channel[0];
        self.log = log[0];
        self.pid = pid;
        self.own_process = true;
        self.reader = std::thread(read_answers, std::ref(self));
    }
    follow_log_level();
    return true;
}

bool call(const std::string& folder, const std::string& peer, const std::string& kind, fields asked,
          std::function<void(fields answer)> then) {
    client& self = the_client();
    const std::lock_guard<std::mutex> sending(self.sending);
    std::uint64_t serial = 0;
    std::string bytes;
    bool own_process = false;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.ended)
            return false;
        own_process = self.own_process;
        serial = self.next++;
        if (own_process) {
            fields message{kind, folder, peer};
            message.insert(message.end(), asked.begin(), asked.end());
            bytes = encode(serial, message);
            if (bytes.size() > max_message_bytes)
                return false;
        }
        folder_state& state = self.folders[folder];
        if (state.asked++ == 0)
            state.since = steady::now();
        self.calls[serial] = asked_call{folder, std::move(then)};
    }
    bool sent = false;
    if (own_process) {
        sent = ::send(self.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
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
    self.calls.erase(serial);
    const auto state = self.folders.find(folder);
    if (state != self.folders.end() && --state->second.asked == 0)
        self.folders.erase(state);
    return false;
}

bool tell(const std::string& kind, fields asked) {
    client& self = the_client();
    const std::lock_guard<std::mutex> sending(self.sending);
    bool own_process = false;
    {
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (self.ended)
            return false;
        own_process = self.own_process;
    }
    if (!own_process) {
        const kind_entry entry = entry_of(kind);
        if (entry.work)
            entry.work(asked);
        return static_cast<bool>(entry.work);
    }
    fields message{kind, std::string(), std::string()};
    message.insert(message.end(), std::make_move_iterator(asked.begin()),
                   std::make_move_iterator(asked.end()));
    const std::string bytes = encode(0, message);
    return bytes.size() <= max_message_bytes && ::send(self.socket, bytes.data(), bytes.size(),
                                                       MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::int64_t busy_for_ms(const std::string& folder) {
    client& self = the_client();
    const std::lock_guard<std::mutex> lock(self.mutex);
    const auto found = self.folders.find(folder);
    if (found == self.folders.end())
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - found->second.since).count();
}

bool finish() {
    client& self = the_client();
    {
        const std::lock_guard<std::mutex> sending(self.sending);
        const std::lock_guard<std::mutex> lock(self.mutex);
        if (!self.own_process)
            return self.calls.empty();
        self.ended = true;
        ::shutdown(self.socket, SHUT_RDWR);
        if (self.log >= 0)
            ::shutdown(self.log, SHUT_RDWR);
    }
    if (self.reader.joinable())
        self.reader.join();
    const std::lock_guard<std::mutex> lock(self.mutex);
    // A helper that waits on no call ends as soon as it sees the channel close, and is reaped here; one
    // that does is left behind.
    if (self.calls.empty() && self.pid > 0) {
        const auto deadline = steady::now() + std::chrono::seconds(2);
        while (::waitpid(self.pid, nullptr, WNOHANG) == 0 && steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tavrel::folder_helper
