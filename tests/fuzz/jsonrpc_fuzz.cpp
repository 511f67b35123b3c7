// JSON-RPC messages from peers: the connection's router (requests, notifications, replies to pending
// calls, protocol errors) with a small method table.
#include "fuzz_support.h"

#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace json = rivlet::json;

namespace {

bool set_up() {
    rivlet::log::set_level(0);
    json::server::bind("noop", 1, [](rivlet::smart_ref<json::value>, json::connection::reply_function reply) {
        reply(json::make_object(), false);
    });
    json::server::bind("echo", 2,
                       [](rivlet::smart_ref<json::value> params, json::connection::reply_function reply) {
                           auto answer = json::make_object();
                           (*answer)["result"]->assign(*params);
                           reply(answer, false);
                       });
    json::server::bind("refuse", 0,
                       [](rivlet::smart_ref<json::value>, json::connection::reply_function reply) {
                           json::server::reply_error(reply, -32600);
                       });
    json::server::bind_notification("note", 1, [](rivlet::smart_ref<json::value>) {});
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    auto source = rivlet::make_ref<tavrel_fuzz::scripted_source>(std::vector<std::string>{});
    auto connection = rivlet::make_ref<json::connection>();
    // Replies may name calls of ours that are still waiting.
    connection->pending[1] = [](rivlet::smart_ref<json::value>) {};
    connection->pending[2] = [](rivlet::smart_ref<json::value>) {};
    connection->run(source);
    tavrel_fuzz::drain_run_loop();
    // Each line is one message, as the WebSocket layer hands them over.
    for (const std::string& message : tavrel_fuzz::lines(data, size)) {
        if (source->is_closed())
            break;
        connection->process(reinterpret_cast<const unsigned char*>(message.data()), message.size());
        tavrel_fuzz::drain_run_loop();
    }
    source->close(true);
    tavrel_fuzz::drain_run_loop();
    return 0;
}
