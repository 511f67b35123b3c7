// Benchmark of JSON-RPC over a WebSocket against Node.js with the `ws` package: Node.js clients keep
// 1 or 64 `noop` calls in flight, first to our server (the HTTP upgrade, the WebSocket adapter and the
// method table on one run-loop thread, in this process), then to a Node.js server doing the same
// parse, method look-up, parameter count and token check; three rounds taken in turns. One client
// process saturates its own core long before either server at 64 calls in flight, so those are
// spread over several client processes, each on its own connection. Prints calls per second of both
// and the ratio.
#include "bench_support.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include "winapi/service_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int rounds = 3;
constexpr int seconds = 3;
constexpr int calls_in_flight[] = {1, 64};
// Client processes that share the calls in flight once there are more than one.
constexpr int client_processes = 4;
// The status of a call whose token the server never issued.
constexpr std::int64_t not_allowed = -32002;
const std::string token = "7c1e4f0a9b3d48e2a6f5c0d19e8b7a64";

const char* const node_server =
    "const { WebSocketServer } = require('ws');\n"
    "const [port, token] = process.argv.slice(2);\n"
    "const tokens = new Map([[token, 'administrator']]);\n"
    "const methods = new Map([['noop', { count: 1, call: (params, reply) => reply({}) }]]);\n"
    "const wss = new WebSocketServer({ host: '127.0.0.1', port: +port, path: '/jsonrpc' });\n"
    "wss.on('listening', () => console.log('ready'));\n"
    "wss.on('connection', ws => ws.on('message', data => {\n"
    "  let m;\n"
    "  try { m = JSON.parse(data); } catch (e) {\n"
    "    ws.send(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error.' } "
    "}));\n"
    "    return;\n"
    "  }\n"
    "  const reply = body => ws.send(JSON.stringify(Object.assign({ jsonrpc: '2.0', id: m.id }, body)));\n"
    "  const method = methods.get(m.method);\n"
    "  if (!method) return reply({ error: { code: -32601, message: 'Method not found.' } });\n"
    "  if (!Array.isArray(m.params) || m.params.length !== method.count)\n"
    "    return reply({ error: { code: -32602, message: 'Invalid Paramaters.' } });\n"
    "  if (typeof m.params[0] !== 'string' || !tokens.has(m.params[0]))\n"
    "    return reply({ error: { code: -32002, message: 'Not allowed.' } });\n"
    "  method.call(m.params, reply);\n"
    "}));\n";

const char* const node_client =
    "const WebSocket = require('ws');\n"
    "const [url, inflight, seconds, token] = process.argv.slice(2);\n"
    "const ws = new WebSocket(url, { perMessageDeflate: false });\n"
    "let id = 0, done = 0, start;\n"
    "const call = () => ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'noop', params: [token], id: ++id "
    "}));\n"
    "ws.on('open', () => {\n"
    "  start = process.hrtime.bigint();\n"
    "  for (let i = 0; i < +inflight; ++i) call();\n"
    "  setTimeout(() => {\n"
    "    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;\n"
    "    console.log('calls/s ' + (done / elapsed).toFixed(0));\n"
    "    process.exit(0);\n"
    "  }, +seconds * 1000);\n"
    "});\n"
    "ws.on('message', data => {\n"
    "  const m = JSON.parse(data);\n"
    "  if (m.error) { console.log('error ' + JSON.stringify(m.error)); process.exit(1); }\n"
    "  ++done;\n"
    "  call();\n"
    "});\n"
    "ws.on('error', e => { console.log('error ' + e.message); process.exit(1); });\n";

int processes_for(int in_flight) {
    return in_flight > 1 ? client_processes : 1;
}

// The sum over the clients' reports; 0 unless every one of them reported.
double calls_per_second(const std::string& output, int processes) {
    double total = 0;
    int reports = 0;
    for (std::size_t at = output.find("calls/s "); at != std::string::npos;
         at = output.find("calls/s ", at + 1)) {
        total += std::atof(output.c_str() + at + 8);
        ++reports;
    }
    if (reports != processes) {
        std::printf("clients: %s\n", output.c_str());
        return 0;
    }
    return total;
}

// The clients at once, each with its share of the calls in flight, on a connection of its own.
std::string clients(const std::filesystem::path& script, std::uint16_t port, int in_flight) {
    const int processes = processes_for(in_flight);
    const std::string one =
        "NODE_PATH=/usr/share/nodejs node " + script.string() + " ws://127.0.0.1:" + std::to_string(port) +
        "/jsonrpc " + std::to_string(in_flight / processes) + " " + std::to_string(seconds) + " " + token;
    std::string command = "sh -c '";
    for (int i = 0; i < processes; ++i)
        command += one + " & ";
    return command + "wait'";
}

// Our side: the upgrade of "/jsonrpc" and a `noop` behind the token check, on this thread's run loop.
std::uint16_t start_ours(rivlet::smart_ref<rivlet::ip::tcp::acceptor>& acceptor) {
    namespace http = rivlet::http;
    namespace json = rivlet::json;
    http::server::bind(http::method::get, "/jsonrpc", "*",
                       [](const rivlet::smart_ref<http::request>& r, const auto& respond) {
                           const rivlet::smart_ref<http::connection> current = http::connection::current();
                           if (r->upgrade.find("websocket") == std::string::npos ||
                               !current->upgrade_to_ws(r, respond))
                               return 0;
                           auto peer = rivlet::make_ref<json::connection>();
                           current->hand_over(peer);
                           json::server::add_connection(peer);
                           return 0;
                       });
    static const std::unordered_map<std::string, int> issued = {{token, 1}};
    json::server::bind("noop", 1,
                       [](rivlet::smart_ref<json::value> params, json::connection::reply_function reply) {
                           const rivlet::smart_ref<json::value> presented = params->element(0);
                           if (!presented || presented->type() != json::string_type ||
                               issued.count(presented->as_string()) == 0) {
                               reply(json::make_error(not_allowed, "Not allowed."), false);
                               return;
                           }
                           reply(json::make_object(), false);
                       });
    return bench::serve_http(acceptor);
}

// The masked frame of a client (RFC 6455 5.2): fin, opcode and payload.
void append_frame(std::string& out, bool fin, unsigned char opcode, const char* payload, std::size_t length) {
    static const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (length < 126) {
        out += static_cast<char>(0x80 | length);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(static_cast<std::uint64_t>(length) >> shift);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < length; ++i)
        out += static_cast<char>(payload[i] ^ mask[i % 4]);
}

// The `noop` call padded with blanks to size bytes, as one frame or as fragments of one byte.
std::string call_frames(std::size_t size, bool fragmented) {
    std::string text = R"({"jsonrpc":"2.0","method":"noop","params":[")" + token + R"("],"id":1})";
    text.resize(size, ' ');
    std::string frames;
    if (!fragmented) {
        append_frame(frames, true, 0x1, text.data(), text.size());
        return frames;
    }
    frames.reserve(text.size() * 7);
    for (std::size_t i = 0; i < text.size(); ++i)
        append_frame(frames, i + 1 == text.size(), i == 0 ? 0x1 : 0x0, text.data() + i, 1);
    return frames;
}

// Milliseconds from the first byte of frames, sent over a new WebSocket to the port, until the reply
// to the call has come; -1 when it does not come within 60 s or is an error.
double reply_ms(std::uint16_t port, const std::string& frames) {
    const int s = bench::connect_loopback(port, 60);
    if (s < 0)
        return -1;
    const std::string upgrade = "GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string input;
    char buffer[4096];
    bool ok = bench::send_all(s, upgrade);
    for (ssize_t n;
         ok && input.find("\r\n\r\n") == std::string::npos && (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
        input.append(buffer, static_cast<std::size_t>(n));
    ok = ok && input.rfind("HTTP/1.1 101", 0) == 0;
    input.erase(0, input.find("\r\n\r\n") + 4);
    const auto start = std::chrono::steady_clock::now();
    ok = ok && bench::send_all(s, frames);
    // The reply is one small unmasked text frame.
    for (ssize_t n; ok &&
                    (input.size() < 2 || input.size() < 2u + (static_cast<unsigned char>(input[1]) & 0x7F)) &&
                    (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
        input.append(buffer, static_cast<std::size_t>(n));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::close(s);
    // The reply to call 1, not an error.
    return ok && input.find("\"id\":1") != std::string::npos && input.find("\"error\"") == std::string::npos
               ? ms
               : -1;
}

} // namespace

int main() {
    rivlet::log::set_level(rivlet::log::error);
    winapi::raise_open_file_limit();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("jsonrpc_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "server.js") << node_server;
    std::ofstream(folder / "client.js") << node_client;

    rivlet::smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    const std::uint16_t ours_port = start_ours(acceptor);
    const std::uint16_t node_port = bench::free_port();
    ::setenv("NODE_PATH", "/usr/share/nodejs", 1);
    bench::helper node({"node", (folder / "server.js").string(), std::to_string(node_port), token});
    const bool node_ready = node.read_line() == "ready";
    if (ours_port == 0 || !node_ready) {
        std::printf("a server could not be started (ours %d, node %d)\n", ours_port != 0, node_ready);
        return 1;
    }

    std::printf(
        "JSON-RPC noop over WebSockets, %d s per run, best of %d rounds taken in turns; more than one\n"
        "call in flight: %d client processes sharing them, one connection each\n",
        seconds, rounds, client_processes);
    std::printf("%-10s %14s %14s %8s\n", "in flight", "ours calls/s", "node calls/s", "ratio");
    bool all = true;
    for (int in_flight : calls_in_flight) {
        double ours = 0, theirs = 0;
        for (int round = 0; round < rounds; ++round) {
            const int processes = processes_for(in_flight);
            ours = std::max(
                ours, calls_per_second(bench::run_beside(clients(folder / "client.js", ours_port, in_flight)),
                                       processes));
            theirs = std::max(theirs, calls_per_second(bench::output_of(clients(folder / "client.js",
                                                                                node_port, in_flight)),
                                                       processes));
        }
        all = all && ours > 0 && theirs > 0;
        std::printf("%-10d %14.0f %14.0f %8.2f\n", in_flight, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
        std::fflush(stdout);
    }
    // A message costs the same whatever the number of its fragments: a read of many small frames
    // takes each where it lies.
    std::printf("one noop call padded to 256 KB, ms until its reply (median of 5)\n");
    std::printf("%-36s %10s %10s %8s\n", "sent as", "ours ms", "node ms", "ratio");
    for (const bool fragmented : {false, true}) {
        const std::string frames = call_frames(256 * 1024, fragmented);
        std::vector<double> ours, theirs;
        for (int round = 0; round < 5; ++round) {
            std::atomic<bool> done{false};
            std::thread client([&] {
                ours.push_back(reply_ms(ours_port, frames));
                done = true;
            });
            bench::serve_until([&] { return done.load(); });
            client.join();
            theirs.push_back(reply_ms(node_port, frames));
        }
        const double mine = bench::median(ours);
        const double node_ms = bench::median(theirs);
        all = all && *std::min_element(ours.begin(), ours.end()) > 0 &&
              *std::min_element(theirs.begin(), theirs.end()) > 0;
        std::printf("%-36s %10.2f %10.2f %8.2f\n",
                    fragmented ? "262,144 fragments of 1 byte (1.8 MB)" : "one frame", mine, node_ms,
                    node_ms > 0 ? mine / node_ms : 0.0);
        std::fflush(stdout);
    }
    acceptor->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return all ? 0 : 1;
}
