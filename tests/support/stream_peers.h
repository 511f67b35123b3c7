// Helpers for tests of the secure and WebSocket streams: peer programs whose end the run loop can wait
// for, a loopback listener of our own with a handler per connection, and one-message reads and sends.
#pragma once

#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"
#include "support/spawn.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tavrel_test {

// A program with its standard input from a file (or nothing) and its output in a file; the test can
// ask whether it has ended, and how. Killed and reaped on scope exit.
class peer_process {
public:
    peer_process(std::vector<std::string> arguments, const std::string& output,
                 const std::string& input = "/dev/null") {
        spawn_setup setup;
        setup.input = input;
        setup.output_file = output;
        pid_ = spawn_program(std::move(arguments), setup);
    }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;
    ~peer_process() {
        if (pid_ > 0 && !finished()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    bool finished() {
        if (done_ || pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return done_;
    }
    // The exit code once finished; a signal counts as 128 + its number.
    int exit_code() const { return exit_code_; }
    // Waits without the run loop; for programs that need no peer of ours. One that has not ended after
    // a generous bound is killed (its code then tells the signal).
    int wait(int bound_ms = 120000) {
        if (finished())
            return exit_code_;
        const child_end end = wait_child(pid_, bound_ms, "a stream peer");
        done_ = true;
        exit_code_ = !end.in_time                ? 128 + SIGKILL
                     : WIFEXITED(end.status) ? WEXITSTATUS(end.status)
                                             : 128 + WTERMSIG(end.status);
        return exit_code_;
    }

private:
    pid_t pid_ = 0;
    bool done_ = false;
    int exit_code_ = -1;
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A listener on 127.0.0.1 and a free port; every connection goes to the handler, and every
// connection still open when the listener goes is closed.
class loopback_listener {
public:
    using handler = std::function<void(const rivlet::smart_ref<rivlet::socket>&, const std::string& peeked)>;

    explicit loopback_listener(handler on_accept, std::size_t peek_length = 0)
        : on_accept_(std::move(on_accept)), peek_length_(peek_length) {
        acceptor_ = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
            rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"), 0),
            AF_INET);
        accept_next();
    }
    ~loopback_listener() {
        acceptor_->close();
        for (auto& connection : connections_)
            connection->close(false);
    }
    std::uint16_t port() const {
        return static_cast<rivlet::ip::endpoint*>(acceptor_->bound_endpoint().get())->port;
    }
    std::size_t accepted() const { return connections_.size(); }

private:
    void accept_next() {
        acceptor_->accept(peek_length_,
                          [this](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                 const unsigned char* data, unsigned long long length) {
                              if (status != 0 || !socket)
                                  return;
                              connections_.push_back(socket);
                              on_accept_(socket, std::string(reinterpret_cast<const char*>(data), length));
                              accept_next();
                          });
    }

    handler on_accept_;
    std::size_t peek_length_;
    rivlet::smart_ref<rivlet::ip::tcp::acceptor> acceptor_;
    std::vector<rivlet::smart_ref<rivlet::socket>> connections_;
};

struct read_outcome {
    rivlet::status status = 99;
    std::string data;
};

// One recv on the source, waited for on the run loop.
inline read_outcome read_once(const rivlet::smart_ref<rivlet::source>& source,
                              std::uint64_t guard_ms = 15000) {
    auto result = std::make_shared<read_outcome>();
    source->recv([result](rivlet::status status, const unsigned char* data, unsigned long long length) {
        result->status = status;
        result->data.assign(reinterpret_cast<const char*>(data), length);
    });
    run_until([result] { return result->status != 99; }, guard_ms);
    return *result;
}

// Sends text through the whole chain; the completion's status lands in *sent when given.
inline void send_text(const rivlet::smart_ref<rivlet::source>& source, const std::string& text,
                      rivlet::status* sent = nullptr) {
    auto kept = std::make_shared<std::string>(text);
    source->send(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(),
                 [kept, sent](rivlet::status s) {
                     if (sent != nullptr)
                         *sent = s;
                 });
}

// Connects source to target and waits for the completion's status.
inline rivlet::status connect_to(const rivlet::smart_ref<rivlet::source>& source, const std::string& target) {
    auto result = std::make_shared<rivlet::status>(99);
    source->connect(
        rivlet::make_ref<rivlet::uri>(target),
        [result](rivlet::status status, const rivlet::smart_ref<rivlet::endpoint>&) { *result = status; });
    run_until([result] { return *result != 99; });
    return *result;
}

} // namespace tavrel_test
