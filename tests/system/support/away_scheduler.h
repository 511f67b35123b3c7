// What clients of a scheduler that is away meet, on its port while it is stopped: every IPP request is
// answered server-error-service-unavailable. It counts the Get-Job-Attributes requests of one job, so
// that a test can wait for a number of a print task's looks at its job instead of for a time.
#pragma once

#include "support/loopback_peers.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_system {

class away_scheduler {
public:
    // Opens the loopback listener before anything else; when that fails no worker is started, so
    // ready() reports false and looks() stays at 0.
    away_scheduler(int port, int job_id) : job_id_(job_id) {
        listener_ = tavrel_test::listen_on_loopback(port);
        if (listener_ < 0)
            return;
        // The worker thread is started last, so serve() sees a listener that is already open.
        worker_ = std::thread([this] { serve(); });
    }
    ~away_scheduler() {
        // Setting the flag lets serve() leave its loop within one poll timeout (100 ms), and join
        // waits for that.
        stopping_ = true;
        if (worker_.joinable())
            worker_.join();
        // Client sockets are closed only after the join, so the worker never uses a descriptor
        // that was already closed.
        for (const client& each : clients_)
            ::close(each.socket);
        if (listener_ >= 0)
            ::close(listener_);
    }
    away_scheduler(const away_scheduler&) = delete;
    away_scheduler& operator=(const away_scheduler&) = delete;

    bool ready() const { return listener_ >= 0; }
    // Get-Job-Attributes requests for the job so far.
    int looks() const { return looks_; }

private:
    // One accepted connection, with the bytes it sent that do not yet make a whole request.
    struct client {
        int socket;
        std::string received;
    };

    void serve() {
        while (!stopping_) {
            // The listener is always slot 0; slot i for i >= 1 is clients_[i - 1] as the list
            // stood when poll was called.
            std::vector<pollfd> waits = {{listener_, POLLIN, 0}};
            for (const client& each : clients_)
                waits.push_back({each.socket, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 100) <= 0)
                continue;
            if ((waits[0].revents & POLLIN) != 0) {
                // A client accepted here goes to the end of clients_, so the slots built above
                // still line up with the clients that were polled.
                const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0)
                    clients_.push_back({accepted, std::string()});
            }
            // Walks backwards so that erasing clients_[i - 1] does not shift the clients still to
            // be visited; with only the listener in waits, i starts at 0 and the loop does not
            // run.
            for (std::size_t i = waits.size() - 1; i >= 1; --i) {
                if (waits[i].revents == 0)
                    continue;
                client& each = clients_[i - 1];
                char buffer[4096];
                const ssize_t got = ::recv(each.socket, buffer, sizeof buffer, 0);
                // A closed or failed receive, or a request that answer() refuses, drops the
                // client.
                if (got <= 0 || !answer(each, std::string(buffer, static_cast<std::size_t>(got)))) {
                    ::close(each.socket);
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
        }
    }

    // Answers the whole requests received so far; false when the client is to be dropped.
    bool answer(client& each, const std::string& bytes) {
        each.received += bytes;
        for (;;) {
            const std::size_t head_end = each.received.find("\r\n\r\n");
            // With no end of the head yet, the client is kept only while it has sent under 64 KiB.
            if (head_end == std::string::npos)
                return each.received.size() < 65536;
            const std::string head = each.received.substr(0, head_end);
            // Only this exact spelling is matched; without it the body is taken as empty. The 16
            // skipped is the length of "Content-Length: ".
            const std::size_t length_at = head.find("Content-Length: ");
            const std::size_t length =
                length_at == std::string::npos ? 0 : std::strtoul(head.c_str() + length_at + 16, nullptr, 10);
            // The interim 100 Continue goes out only when the head has arrived with nothing after
            // it and a body is still owed.
            if (head.find("Expect: 100-continue") != std::string::npos &&
                each.received.size() == head_end + 4 && length > 0 &&
                !tavrel_test::send_all(each.socket, "HTTP/1.1 100 Continue\r\n\r\n"))
                return false;
            // Waits for the rest of the body; the bytes stay in received for the next call.
            if (each.received.size() < head_end + 4 + length)
                return true;
            const std::string body = each.received.substr(head_end + 4, length);
            each.received.erase(0, head_end + 4 + length);
            // An IPP request: version, operation, request id, then its attributes.
            if (body.size() < 8)
                return false;
            // Bytes 2 and 3 hold the operation id, big-endian; 0x0009 is Get-Job-Attributes in
            // IPP.
            const int operation =
                static_cast<unsigned char>(body[2]) << 8 | static_cast<unsigned char>(body[3]);
            if (operation == 0x0009 && names_job(body))
                ++looks_;
            // Version 2.0, server-error-service-unavailable, the request's id, the operation group.
            std::string reply = std::string("\x02\x00\x05\x02", 4) + body.substr(4, 4) + "\x01";
            reply += attribute('\x47', "attributes-charset", "utf-8");
            reply += attribute('\x48', "attributes-natural-language", "en");
            reply += '\x03';
            if (!tavrel_test::send_all(
                    each.socket, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                     std::to_string(reply.size()) + "\r\n\r\n" + reply))
                return false;
        }
    }

    // Whether the request's attributes hold job-id with this job's number.
    bool names_job(const std::string& body) const {
        // Searches the whole body for the name, not only the attribute names, and reads the value
        // that follows the first match.
        const std::string name = "job-id";
        const std::size_t at = body.find(name);
        // The name must be followed by its two-byte value length and four value bytes; that is 6
        // bytes in all.
        if (at == std::string::npos || at + name.size() + 6 > body.size())
            return false;
        // Skips the two-byte value length to reach the integer itself.
        const std::size_t value = at + name.size() + 2;
        int id = 0;
        // The four bytes are read as a big-endian number: 00 00 00 2A gives 42.
        for (std::size_t i = 0; i < 4; ++i)
            id = id << 8 | static_cast<unsigned char>(body[value + i]);
        return id == job_id_;
    }

    // Encodes one IPP attribute as the tag, the name length in two bytes, the name, the value
    // length in two bytes, then the value. For "attributes-natural-language" the name length is
    // 27, so it is written as 0x00 0x1B.
    static std::string attribute(char tag, const std::string& name, const std::string& value) {
        std::string encoded(1, tag);
        encoded += static_cast<char>(name.size() >> 8);
        encoded += static_cast<char>(name.size() & 0xFF);
        encoded += name;
        encoded += static_cast<char>(value.size() >> 8);
        encoded += static_cast<char>(value.size() & 0xFF);
        return encoded + value;
    }

    const int job_id_;
    int listener_ = -1;
    std::vector<client> clients_;
    // Atomic because the destructor sets it while the worker thread reads it.
    std::atomic<bool> stopping_{false};
    // Atomic because the worker increments it while the test's thread reads it through looks().
    std::atomic<int> looks_{0};
    std::thread worker_;
};

} // namespace tavrel_system
