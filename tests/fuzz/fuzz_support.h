// Shared pieces of the fuzz targets: a byte stream fed from the fuzzer's input in chunks whose sizes
// the input itself chooses, and a drain of the run loop's posted completions.
#pragma once

#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSource.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel_fuzz {

// Splits data into the chunks in which a peer's writes arrive: the input's last byte is the chunk
// size (0: everything in one chunk), the bytes before it are the stream. Framing code must give the
// same result however the bytes are cut; seeds are real messages followed by one such byte.
inline std::vector<std::string> chunks(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out;
    if (size == 0)
        return out;
    const std::size_t step = data[size - 1] == 0 ? size : data[size - 1];
    const std::size_t length = size - 1;
    for (std::size_t at = 0; at < length; at += step)
        out.emplace_back(reinterpret_cast<const char*>(data + at), std::min(step, length - at));
    return out;
}

// The lines of data, each one message (a line feed ends a line and is not part of it).
inline std::vector<std::string> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t at = 0; at < size; ++at) {
        if (data[at] == '\n') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[at]));
        }
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

// A byte stream whose reads follow a script and then end; what is written is dropped. As a socket's,
// its completions run later on the run loop, never inside the call: answering inside it would nest
// every read of a long stream one frame deeper.
class scripted_source : public rivlet::source {
public:
    explicit scripted_source(std::vector<std::string> script) : reads(std::move(script)) {}
    bool is_open() const override { return !is_closed(); }
    void start_connect(const rivlet::smart_ref<rivlet::endpoint>&, connect_completion completion) override {
        completion(-1, nullptr);
    }
    void start_send(const unsigned char* data, std::size_t length, send_completion completion) override {
        written += length;
        (void)data;
        rivlet::runloop::instance()->dispatch(
            [self = rivlet::smart_ref<scripted_source>(this), completion = std::move(completion)] {
                completion(0);
            });
    }
    void start_recv(read_completion completion) override {
        std::string next = taken < reads.size() ? reads[taken++] : std::string();
        // The bytes stay lent until the next read, as a socket's receive buffer does.
        rivlet::runloop::instance()->dispatch([self = rivlet::smart_ref<scripted_source>(this),
                                               next = std::move(next), completion = std::move(completion)] {
            self->lent = next;
            completion(0, reinterpret_cast<const unsigned char*>(self->lent.data()), self->lent.size());
        });
    }
    std::vector<std::string> reads;
    std::size_t taken = 0;
    std::size_t written = 0;
    std::string lent;
};

// Bounds a drain when completions keep making more.
constexpr int max_drain_passes = 1 << 16;

// Runs what the run loop has queued, and what that queues in turn, until nothing is waiting.
inline void drain_run_loop() {
    auto loop = rivlet::runloop::instance();
    for (int pass = 0; pass < 4 || (pass < max_drain_passes && loop->next_timeout() == 0); ++pass) {
        loop->dispatch([loop] { loop->stop(); });
        loop->run(rivlet::runloop::until_stopped);
    }
}

} // namespace tavrel_fuzz
