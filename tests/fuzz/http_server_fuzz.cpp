// HTTP requests from any client: the server connection over http-parser with its head bounds,
// chunked bodies, pipelined requests and the bindings' dispatch, fed in chunks the input chooses.
#include "fuzz_support.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace http = rivlet::http;

namespace {

// Feeds fuzz input to the HTTP server connection. set_up runs once per process: it silences
// logging, initializes the platform, and binds GET /ping, which answers 200 with "pong", and POST
// /post, whose body callback accepts every piece and whose end callback answers 204. Each input
// becomes a scripted source whose reads are the input's chunks, and the connection runs on it. The
// loop is drained, the source is closed, and the loop is drained again, so close-time completions
// finish before the next input.
bool set_up() {
    rivlet::log::set_level(0);
    rivlet::platform::initialize();
    http::server::bind(
        http::method::get, "/ping", "*",
        [](const rivlet::smart_ref<http::request>&, const http::connection::respond_function& respond) {
            auto answer = rivlet::make_ref<http::response>(1, 1, 200, true);
            answer->body = "pong";
            respond(answer, false);
            return 0;
        });
    http::server::bind_post(
        "/post", "*", http::server::binding::default_factory,
        [](const rivlet::smart_ref<http::request>&, const char*, std::size_t,
           const http::connection::respond_function&) { return 0; },
        [](const rivlet::smart_ref<http::request>&, const http::connection::respond_function& respond) {
            respond(rivlet::make_ref<http::response>(1, 1, 204, true), false);
            return 0;
        });
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    auto source = rivlet::make_ref<tavrel_fuzz::scripted_source>(tavrel_fuzz::chunks(data, size));
    auto connection = http::server::make_connection();
    connection->run(source);
    tavrel_fuzz::drain_run_loop();
    source->close(true);
    tavrel_fuzz::drain_run_loop();
    return 0;
}
