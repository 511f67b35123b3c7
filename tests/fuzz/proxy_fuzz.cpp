// Replies of proxies, which any host on the path can send: the CONNECT reply head of an HTTP proxy and
// the SOCKS4 and SOCKS5 replies, read after each adapter's handshake, fed in chunks. The input's first
// byte picks the proxy (its low two bits: http, socks4, socks5, socks5 with credentials).
#include "fuzz_support.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVProxy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        rivlet::log::set_level(0);
        rivlet::platform::initialize();
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    static const char* const proxies[] = {"http://127.0.0.1:3128", "socks4://127.0.0.1:1080",
                                          "socks5://127.0.0.1:1080", "socks5://user:pass@127.0.0.1:1080"};
    const auto setting = rivlet::make_ref<rivlet::proxy>(rivlet::make_ref<rivlet::uri>(proxies[data[0] & 3]));
    rivlet::source::adapter* link = nullptr;
    switch (data[0] & 3) {
    case 0:
        link = new rivlet::http_adapter(setting, true);
        break;
    case 1:
        link = new rivlet::socks4_adapter(setting);
        break;
    default:
        link = new rivlet::socks5_adapter(setting);
        break;
    }
    auto source = rivlet::make_ref<tavrel_fuzz::scripted_source>(tavrel_fuzz::chunks(data + 1, size - 1));
    source->add(link);
    // As a connection does it: connect remembers the target and asks the adapters below for the
    // proxy's address, then the handshake sends the proxy its request.
    const auto target = rivlet::make_ref<rivlet::uri>("xmpp://127.0.0.2:9");
    // Resolutions answer from another thread and may come after this input is done: the flags they
    // set are shared, never this frame's.
    const auto connected = std::make_shared<bool>(false);
    link->connect(target, [connected](rivlet::status, const rivlet::smart_ref<rivlet::uri>&,
                                      const rivlet::ip::address::list&) { *connected = true; });
    for (int turn = 0; turn < 200 && !*connected; ++turn)
        tavrel_fuzz::drain_run_loop();
    const auto handshake_done = std::make_shared<bool>(false);
    link->handshake(target, nullptr, [handshake_done](rivlet::status) { *handshake_done = true; });
    // The target's address is resolved off the run loop; its answer comes back as a posted closure.
    for (int turn = 0; turn < 200 && !*handshake_done && !source->is_closed(); ++turn)
        tavrel_fuzz::drain_run_loop();
    bool reading = true;
    for (int reads = 0; reading && reads < 256 && !source->is_closed(); ++reads) {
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
