// WebSocket input from peers: the server's handshake reply as a client reads it, a server-side adapter
// (masked frames from clients) and the decoding of frames, with fragments, control frames and the
// message bound, fed in chunks.
#include "fuzz_support.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVWebSocket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        rivlet::log::set_level(0);
        return true;
    }();
    (void)quiet;
    // The client side first meets the server's reply to its upgrade request.
    std::size_t header_length = 0;
    rivlet::ws_adapter::parse_server_handshake(data, size, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", header_length);
    // The frame decoder alone, frame after frame, as the client side meets them.
    std::vector<unsigned char> buffered(data, data + size);
    std::size_t at = 0;
    while (size - at >= 2) {
        std::size_t delivered = 0, consumed = 0;
        std::vector<unsigned char> output(size - at + 1);
        const auto result = rivlet::ws_adapter::decode_frame(buffered.data() + at, size - at, output.data(),
                                                             output.size(), delivered, consumed);
        if (result == rivlet::ws_adapter::frame_incomplete || result == rivlet::ws_adapter::frame_error ||
            consumed == 0)
            break;
        at += consumed;
    }
    // The server adapter in a stream, reading whole messages until the stream ends or fails.
    auto source = rivlet::make_ref<tavrel_fuzz::scripted_source>(tavrel_fuzz::chunks(data, size));
    source->add(rivlet::ws_adapter::make_server());
    bool reading = true;
    for (int reads = 0; reading && reads < 4096; ++reads) {
        bool answered = false;
        source->recv([&](rivlet::status status, const unsigned char*, unsigned long long length) {
            answered = true;
            if (status != 0 || length == 0)
                reading = false;
        });
        tavrel_fuzz::drain_run_loop();
        if (!answered)
            break;
    }
    source->close(true);
    tavrel_fuzz::drain_run_loop();
    return 0;
}
