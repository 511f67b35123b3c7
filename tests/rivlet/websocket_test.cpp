// Tests of the WebSocket adapter: the accept key, frames and their limits, the client's request and
// reply check, scripted servers for replies real ones do not send, and python3-websockets as the
// client of our server side (plain and over TLS) and as the server of our client side.
#include "Rivlet/RVWebSocket.h"

#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include "support/stream_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::ws_adapter;

std::vector<unsigned char> bytes_of(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::string encoded(const std::string& payload, const unsigned char* mask = nullptr,
                    ws_adapter::opcode kind = ws_adapter::text) {
    // Any header, mask included, fits in max_header_size bytes, so the buffer holds any frame of
    // this payload. encode_frame returns how many bytes it wrote.
    std::vector<unsigned char> out(payload.size() + ws_adapter::max_header_size);
    const std::size_t length = ws_adapter::encode_frame(
        reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out.data(), kind, mask);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// delivered is the number of output bytes written, and consumed is how many input bytes the frame
// took.
struct decoded {
    ws_adapter::result result;
    std::string payload;
    std::size_t delivered;
    std::size_t consumed;
};

decoded decode(std::string frame) {
    std::vector<unsigned char> buffer = bytes_of(frame);
    // One byte more than the input, because a delivered message carries a zero byte after its
    // payload.
    std::vector<unsigned char> output(buffer.size() + 1);
    decoded d{};
    d.result = ws_adapter::decode_frame(buffer.data(), buffer.size(), output.data(), output.size(),
                                        d.delivered, d.consumed);
    if (d.delivered > 0)
        d.payload.assign(reinterpret_cast<const char*>(output.data()), d.delivered);
    return d;
}

TEST(WebSocketFrames, AcceptKeyOfTheRfcExample) {
    // A fixed key whose accept value is known checks the hash and base64 steps together.
    EXPECT_EQ(ws_adapter::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, LengthsPickTheirHeaderAndRoundTripMaskedOrNot) {
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    const struct {
        std::size_t length;
        std::size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (const auto& c : cases) {
        std::string payload(c.length, '\0');
        // Payload bytes that vary make it likely that masking visibly changes the first four.
        for (std::size_t i = 0; i < c.length; ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        for (const unsigned char* key : {static_cast<const unsigned char*>(nullptr), mask}) {
            const std::string frame = encoded(payload, key);
            const std::size_t header = c.header + (key != nullptr ? 4 : 0);
            ASSERT_EQ(frame.size(), header + c.length) << c.length;
            // 0x81 is the FIN bit plus the text opcode. encoded builds a whole, unfragmented text
            // frame unless told otherwise.
            EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
            // The top bit of the second byte is the mask flag. It must be set exactly when a key
            // was given.
            EXPECT_EQ((static_cast<unsigned char>(frame[1]) & 0x80) != 0, key != nullptr);
            if (key != nullptr && c.length >= 4) {
                EXPECT_NE(frame.substr(header, 4), payload.substr(0, 4)) << "the payload goes out masked";
            }
            const decoded d = decode(frame);
            EXPECT_EQ(d.result, ws_adapter::text_message) << c.length;
            EXPECT_EQ(d.consumed, frame.size());
            // The message comes with a zero byte after it, counted in its length.
            EXPECT_EQ(d.delivered, c.length + 1);
            EXPECT_EQ(d.payload, payload + std::string(1, '\0'));
            // One byte short of the whole frame is not a frame yet.
            EXPECT_EQ(decode(frame.substr(0, frame.size() - 1)).result, ws_adapter::frame_incomplete);
        }
    }
}

TEST(WebSocketFrames, DecodingResultsAndLimits) {
    const unsigned char mask[4] = {1, 2, 3, 4};
    const std::string twenty(20, 'm');
    const std::string masked = encoded(twenty, mask);
    // 0x7f announces a 64-bit length. The loop appends max_message_size + 1 in eight big-endian
    // bytes, so the header alone already exceeds the limit.
    std::string oversized = "\x81\x7f";
    for (int i = 7; i >= 0; --i)
        oversized.push_back(
            static_cast<char>(static_cast<std::uint64_t>(ws_adapter::max_message_size + 1) >> (8 * i)));
    const struct {
        const char* what;
        std::string frame;
        ws_adapter::result result;
    } cases[] = {
        {"the masking key counts", masked.substr(0, 22), ws_adapter::frame_incomplete},
        {"masked, whole", masked, ws_adapter::text_message},
        {"first text fragment", std::string("\x01\x02hi", 4), ws_adapter::text_fragment},
        {"middle fragment", std::string("\x00\x02hi", 4), ws_adapter::text_fragment},
        {"last fragment", std::string("\x80\x02hi", 4), ws_adapter::text_message},
        {"binary", std::string("\x82\x01x", 3), ws_adapter::binary_message},
        {"binary fragment", std::string("\x02\x01x", 3), ws_adapter::binary_fragment},
        {"close", std::string("\x88\x00", 2), ws_adapter::close_message},
        {"ping", std::string("\x89\x01p", 3), ws_adapter::ping_message},
        {"pong", std::string("\x8a\x00", 2), ws_adapter::pong_message},
        {"opcode 3", std::string("\x83\x00", 2), ws_adapter::frame_error},
        {"longer than a message may be, refused from its header", oversized, ws_adapter::frame_error},
        {"a 64-bit length with the top bit set", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10),
         ws_adapter::frame_error},
        {"ping longer than 125 bytes", std::string("\x89\x7e\x00\x7e", 4), ws_adapter::frame_error},
        {"fragmented ping", std::string("\x09\x00", 2), ws_adapter::frame_error},
    };
    for (const auto& c : cases) {
        const decoded d = decode(c.frame);
        EXPECT_EQ(d.result, c.result) << c.what;
    }
    EXPECT_EQ(decode(masked).payload, twenty + std::string(1, '\0'));
}

TEST(WebSocketHandshake, ReplyCheck) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = ws_adapter::accept_key(key);
    const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
    const struct {
        const char* what;
        std::string reply;
        ws_adapter::result result;
    } cases[] = {
        {"valid", status + "Upgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         ws_adapter::handshake_done},
        {"header name in another case", status + "sec-websocket-accept:\t" + accept + " \r\n\r\n",
         ws_adapter::handshake_done},
        {"head not ended yet", status + "Sec-WebSocket-Accept: " + accept + "\r\n",
         ws_adapter::frame_incomplete},
        {"wrong accept value", status + "Sec-WebSocket-Accept: x" + accept + "\r\n\r\n",
         ws_adapter::frame_error},
        {"wrong value under a lower-case name", status + "SEC-WEBSOCKET-ACCEPT: nope\r\n\r\n",
         ws_adapter::frame_error},
        {"no accept header", status + "Upgrade: websocket\r\n\r\n", ws_adapter::frame_error},
        {"status line in another case",
         "HTTP/1.1 101 switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         ws_adapter::frame_error},
        {"refused", "HTTP/1.1 403 Forbidden\r\n\r\n", ws_adapter::frame_error},
        {"header without colon", status + "Sec-WebSocket-Accept: " + accept + "\r\nbroken\r\n\r\n",
         ws_adapter::frame_error},
        {"endless head", status + std::string(ws_adapter::max_handshake_size, 'h'), ws_adapter::frame_error},
    };
    for (const auto& c : cases) {
        std::size_t header_length = 0;
        EXPECT_EQ(ws_adapter::parse_server_handshake(reinterpret_cast<const unsigned char*>(c.reply.data()),
                                                     c.reply.size(), accept, header_length),
                  c.result)
            << c.what;
        // On success header_length covers the whole head, blank line included, so any bytes after
        // it are frames.
        if (c.result == ws_adapter::handshake_done) {
            EXPECT_EQ(header_length, c.reply.size()) << c.what;
        }
    }
}

TEST(WebSocketHandshake, ClientRequest) {
    const struct {
        const char* uri;
        const char* request_line;
        const char* host; // null: refused
    } cases[] = {
        {"ws://127.0.0.1:9631/jsonrpc?a=b", "GET /jsonrpc?encoding=text HTTP/1.1", "127.0.0.1:9631"},
        {"ws://example.org/", "GET /?encoding=text HTTP/1.1", "example.org"},
        {"ws://example.org:80", "GET /?encoding=text HTTP/1.1", "example.org"},
        {"wss://example.org:443/a%20b/c", "GET /a%20b/c?encoding=text HTTP/1.1", "example.org"},
        {"wss://example.org:80/", "GET /?encoding=text HTTP/1.1", "example.org:80"},
        {"ws://[::1]:8080/x", "GET /x?encoding=text HTTP/1.1", "[::1]:8080"},
        // Escaped line breaks in the path stay escaped; in the host they are refused.
        {"ws://example.org/a%0d%0aX:%20y", "GET /a%0D%0AX%3A%20y?encoding=text HTTP/1.1", "example.org"},
        {"ws://bad%0d%0ahost/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // An empty request means the URI was refused. The callers must not send anything in that
        // case.
        const std::string request = ws_adapter::client_request(rivlet::uri(c.uri), "KEY==");
        if (c.host == nullptr) {
            EXPECT_TRUE(request.empty()) << c.uri;
            continue;
        }
        EXPECT_EQ(request, std::string(c.request_line) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: " + c.host +
                               "\r\nSec-WebSocket-Key: KEY==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            << c.uri;
    }
}

// The key of an upgrade request, found under any case of the header's name; empty without one.
std::string request_key(const std::string& request) {
    // tolower keeps the length, so offsets found in the lower-case copy hold in the original as
    // well.
    std::string lower = request;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\nsec-websocket-key:");
    if (at == std::string::npos)
        return std::string();
    // 20 is the length of "\r\nsec-websocket-key:". Only spaces are skipped before the value.
    const std::size_t start = request.find_first_not_of(' ', at + 20);
    return request.substr(start, request.find("\r\n", start) - start);
}

// Reads an upgrade request from a plain connection and hands it over once the head has arrived.
void read_request(const smart_ref<rivlet::socket>& socket, std::function<void(const std::string&)> then,
                  std::shared_ptr<std::string> so_far = std::make_shared<std::string>()) {
    // Each call arms one read. Until the blank line arrives, the next read is armed with the same
    // shared buffer, so pieces add up across calls. A read error stops without calling then.
    socket->recv(
        [socket, then, so_far](rivlet::status status, const unsigned char* data, unsigned long long length) {
            if (status != 0)
                return;
            so_far->append(reinterpret_cast<const char*>(data), length);
            if (so_far->find("\r\n\r\n") == std::string::npos)
                read_request(socket, then, so_far);
            else
                then(*so_far);
        });
}

// A server that answers the upgrade and then sends scripted bytes, each piece a write of its own.
struct scripted_server {
    explicit scripted_server(std::function<std::vector<std::string>(const std::string& accept)> script)
        : listener([this, script](const smart_ref<rivlet::socket>& socket, const std::string&) {
              // The script receives the accept value for the client's own key, so it can send a
              // valid reply or, on purpose, a wrong one.
              read_request(socket, [this, socket, script](const std::string& request) {
                  this->request = request;
                  // Each piece goes out as its own send, so a reply or frame split between pieces
                  // reaches the client in separate reads.
                  for (const std::string& piece : script(ws_adapter::accept_key(request_key(request))))
                      tavrel_test::send_text(socket, piece);
                  read_frames(socket);
              });
          }) {}

    // Everything the client sends after the upgrade piles up in received, re-armed until a read
    // fails.
    void read_frames(const smart_ref<rivlet::socket>& socket) {
        socket->recv(
            [this, socket](rivlet::status status, const unsigned char* data, unsigned long long length) {
                if (status != 0)
                    return;
                received.append(reinterpret_cast<const char*>(data), length);
                read_frames(socket);
            });
    }

    std::string request;
    std::string received;
    tavrel_test::loopback_listener listener;
};

std::string reply(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// Our client adapter delivers each message with a zero byte after it. Data without one is flagged
// in the text, so a comparison fails visibly.
std::string message_text(const tavrel_test::read_outcome& r) {
    if (r.data.empty() || r.data.back() != '\0')
        return "(not a message: " + r.data + ")";
    return r.data.substr(0, r.data.size() - 1);
}

TEST(WebSocketClient, ScriptedReplies) {
    const struct {
        const char* what;
        std::function<std::vector<std::string>(const std::string&)> script;
        std::vector<std::string> messages;
        // then is the status of one more read after the messages. 99 means no further read is
        // made. Statuses of -2 and -1 distinguish a close frame from an error.
        rivlet::status then;
        bool opens = true;
    } cases[] = {
        {"reply and two frames in one write",
         [](const std::string& a) {
             return std::vector<std::string>{reply(a) + encoded("one") + encoded("two")};
         },
         {"one", "two"},
         99},
        {"reply in two writes, then a frame in two",
         [](const std::string& a) {
             const std::string r = reply(a);
             const std::string f = encoded("split");
             return std::vector<std::string>{r.substr(0, 20), r.substr(20), f.substr(0, 3), f.substr(3)};
         },
         {"split"},
         99},
        {"fragments with a pong and a ping between them, then a close",
         [](const std::string& a) {
             // Fragments "abc" and "def" with a pong and a ping between them arrive as the one
             // message "abcdef". The control frames never reach the reader, and the close frame
             // then ends the stream with -2.
             return std::vector<std::string>{reply(a) +
                                             std::string("\x01\x03"
                                                         "abc",
                                                         5) +
                                             std::string("\x8a\x00", 2) + std::string("\x89\x02hi", 4) +
                                             std::string("\x80\x03"
                                                         "def",
                                                         5) +
                                             std::string("\x88\x00", 2)};
         },
         {"abcdef"},
         -2},
        {"wrong accept key",
         [](const std::string&) { return std::vector<std::string>{reply("bad") + encoded("x")}; },
         {},
         -1,
         false},
        {"binary data",
         [](const std::string& a) {
             return std::vector<std::string>{reply(a) + encoded("bin", nullptr, ws_adapter::binary)};
         },
         {},
         -1},
        {"a masked frame, which only clients send",
         [](const std::string& a) {
             const unsigned char mask[4] = {9, 8, 7, 6};
             return std::vector<std::string>{reply(a) + encoded("x", mask)};
         },
         {},
         -1},
        {"a reserved bit set",
         [](const std::string& a) {
             std::string frame = encoded("x");
             frame[0] = static_cast<char>(frame[0] | 0x40);
             return std::vector<std::string>{reply(a) + frame};
         },
         {},
         -1},
        {"continuation without a first fragment",
         [](const std::string& a) {
             return std::vector<std::string>{reply(a) + std::string("\x80\x01x", 3)};
         },
         {},
         -1},
    };
    for (const auto& c : cases) {
        scripted_server server(c.script);
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        ASSERT_EQ(tavrel_test::connect_to(socket,
                                          "ws://127.0.0.1:" + std::to_string(server.listener.port()) + "/x"),
                  0)
            << c.what;
        // Sent before the reply: held, then sent once the reply has been accepted.
        rivlet::status sent = 99;
        // This send happens before the scripted reply has arrived.
        tavrel_test::send_text(socket, "early", &sent);
        for (const std::string& expected : c.messages) {
            const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_EQ(message_text(r), expected) << c.what;
        }
        if (c.then != 99) {
            const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
            EXPECT_EQ(r.status, c.then) << c.what;
        }
        if (c.opens) {
            // 2 + 4 + 5 is the masked "early" frame: a 2-byte header, a 4-byte mask and 5 payload
            // bytes. The ping in the third case adds a pong after it.
            EXPECT_TRUE(tavrel_test::run_until([&] { return server.received.size() >= 2 + 4 + 5; }))
                << c.what;
            EXPECT_EQ(sent, 0) << c.what;
            // A masked "early" text frame, after the request; a ping is answered with a masked pong.
            const decoded d = decode(server.received);
            EXPECT_EQ(d.result, ws_adapter::text_message) << c.what;
            // decode adds a zero byte after the payload, hence the 6 characters.
            EXPECT_EQ(d.payload, std::string("early", 6)) << c.what;
            // The mask bit is checked on the raw bytes, because frames from a client must be
            // masked.
            EXPECT_NE(static_cast<unsigned char>(server.received[1]) & 0x80, 0) << c.what;
        } else {
            EXPECT_TRUE(server.received.empty()) << c.what << ": nothing goes out after a refused reply";
        }
        socket->close(true);
    }
}

// python3-websockets as the peer.

const char python_client[] = R"(
import asyncio, ssl, sys, websockets

async def expect_closed(ws, what):
    try:
        await asyncio.wait_for(ws.recv(), 10)
    except websockets.ConnectionClosed:
        print(what, "refused", flush=True)
        return
    print(what, "was answered", flush=True)
    sys.exit(1)

async def main(url, mode, ca_file):
    context = None
    if ca_file:
        context = ssl.create_default_context(cafile=ca_file)
    async with websockets.connect(url, ssl=context, max_size=None, ping_interval=None) as ws:
        if mode == "exchange":
            await ws.send("hello")
            assert await ws.recv() == "hello"
            await ws.send(["frag-", "mented"])
            assert await ws.recv() == "frag-mented"
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
            long = "x" * 70000
            await ws.send(long)
            assert await ws.recv() == long
            print("exchange ok", flush=True)
            await ws.send(b"binary")
            await expect_closed(ws, "binary")
        else:
            try:
                if mode == "oversized":
                    await ws.send("y" * (16 * 1024 * 1024 + 1))
                else:
                    await ws.send(["z" * (1024 * 1024)] * 17)
            except websockets.ConnectionClosed:
                print(mode, "refused", flush=True)
                return
            await expect_closed(ws, mode)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
)";

// The handler sends the request path with the Host header, echoes one message, sends "ab" and "cd"
// as fragments, then pings. After the pong it sends "pong seen" and closes.
const char python_server[] = R"(
import asyncio, sys, websockets

async def handler(ws, path=None):
    await ws.send(ws.path + " " + ws.request_headers["Host"])
    await ws.send(await ws.recv())
    await ws.send(["ab", "cd"])
    pong = await ws.ping(b"p")
    await asyncio.wait_for(pong, 10)
    await ws.send("pong seen")
    await ws.close()

async def main(port):
    async with websockets.serve(handler, "127.0.0.1", port, ping_interval=None):
        await asyncio.Future()

asyncio.run(main(int(sys.argv[1])))
)";

class WebSocketPeers : public ::testing::Test {
protected:
    // Both scripts are written before each test runs, and the authority file is reset so that no
    // earlier test's trust carries over.
    void SetUp() override {
        std::ofstream(folder / "client.py") << python_client;
        std::ofstream(folder / "server.py") << python_server;
        rivlet::tls_adapter::set_ca_file("");
    }
    void TearDown() override { rivlet::tls_adapter::set_ca_file(""); }

    tavrel_test::temp_folder folder;
};

// Our server side: the test answers the upgrade as the HTTP layer does, puts the server adapter in
// place and sends every message back; a read error closes the connection.
struct websocket_echo_server {
    explicit websocket_echo_server(bool secure, std::size_t limit = ws_adapter::max_message_size)
        : listener([this, secure, limit](const smart_ref<rivlet::socket>& socket, const std::string&) {
              // The TLS adapter goes in first, so even the upgrade request is read through it.
              if (secure)
                  socket->add(rivlet::tls_adapter::make_server());
              read_request(socket, [this, socket, limit](const std::string& request) {
                  // The upgrade answer is sent before the framing adapter is added, so it goes out
                  // as plain HTTP bytes rather than inside a frame.
                  tavrel_test::send_text(socket, reply(ws_adapter::accept_key(request_key(request))));
                  ws_adapter* framing = ws_adapter::make_server();
                  framing->set_message_limit(limit);
                  // The check is taken as it stands when the connection is accepted. Tests must
                  // set it before their client connects.
                  framing->check_frames(check);
                  socket->add(framing);
                  echo(socket);
              });
          }) {}

    void echo(const smart_ref<rivlet::socket>& socket) {
        socket->recv(
            [this, socket](rivlet::status status, const unsigned char* data, unsigned long long length) {
                // Any read error is recorded and ends the connection. No later message from that
                // client is read.
                if (status != 0) {
                    statuses.push_back(status);
                    socket->close(true);
                    return;
                }
                ++messages;
                // length - 1 leaves out the zero byte that comes after each delivered message, so
                // the echo holds only the text.
                tavrel_test::send_text(socket, std::string(reinterpret_cast<const char*>(data), length - 1));
                echo(socket);
            });
    }

    std::vector<rivlet::status> statuses;
    int messages = 0;
    // Set on the framing of each connection accepted from then on.
    ws_adapter::frame_check check;
    tavrel_test::loopback_listener listener;
};

// A client of our server side over a plain non-blocking socket, for the frames real clients never send
// and the reads they never leave undone. Its sends and reads run the run loop while they wait.
class raw_websocket_client {
public:
    explicit raw_websocket_client(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        push("GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // The wait ends when the answer's head is complete or the stream has ended.
        tavrel_test::run_until([this] {
            take();
            return input.find("\r\n\r\n") != std::string::npos || ended;
        });
        const std::size_t head = input.find("\r\n\r\n");
        // Only a head that starts with a 101 status counts as opened.
        opened = head != std::string::npos && input.rfind("HTTP/1.1 101 ", 0) == 0;
        // If no head came, everything is dropped, so input never holds part of an answer.
        input.erase(0, head == std::string::npos ? input.size() : head + 4);
    }
    ~raw_websocket_client() { ::close(fd_); }
    raw_websocket_client(const raw_websocket_client&) = delete;
    raw_websocket_client& operator=(const raw_websocket_client&) = delete;

    // Sends every byte; false when the peer stopped taking them.
    bool push(const std::string& bytes) {
        std::size_t done = 0;
        bool failed = false;
        tavrel_test::run_until(
            [&] {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // SIGPIPE. EAGAIN only means the buffer is full, and the run loop gives the server
                // a chance to read.
                const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n > 0)
                    done += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    failed = true;
                return done == bytes.size() || failed;
            },
            60000);
        return done == bytes.size();
    }
    // Reads until the server has sent count bytes after its answer, or has ended the stream.
    bool read_at_least(std::size_t count) {
        return tavrel_test::run_until([this, count] {
                   take();
                   // Reading also stops at the end of the stream, and the size check after it
                   // tells the two outcomes apart.
                   return input.size() >= count || ended;
               }) &&
               input.size() >= count;
    }
    // Reads until the server ends the stream; true when it did.
    bool read_to_end() {
        return tavrel_test::run_until([this] {
            take();
            return ended;
        });
    }

    bool opened = false;
    bool ended = false;
    // What came after the server's answer to the upgrade.
    std::string input;

private:
    void take() {
        char buffer[65536];
        // Reads are repeated until none are left. The return of 0 at the peer's end of stream, and
        // any error other than EAGAIN, both mark the stream ended.
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                input.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            return;
        }
    }

    int fd_;
};

std::string client_frame(const std::string& payload, ws_adapter::opcode kind = ws_adapter::text) {
    // A fixed mask, since the server only needs frames to be masked and does not care which key is
    // used.
    const unsigned char mask[4] = {0x5a, 0xa5, 0x3c, 0xc3};
    return encoded(payload, mask, kind);
}

// A masked frame whose first byte (FIN, reserved bits, opcode) is given.
std::string client_frame_as(unsigned char first, const std::string& payload) {
    std::string frame = client_frame(payload);
    // The first byte is overwritten after encoding. The mask bit and the length in the second byte
    // stay valid for the new opcode.
    frame[0] = static_cast<char>(first);
    return frame;
}

// The close frame our side sends before it ends a connection: the status code in two bytes.
std::string close_frame(std::uint16_t code) {
    // 0x88 is a whole close frame and 2 is its payload length. The code follows as a big-endian
    // 16-bit number.
    return std::string{static_cast<char>(0x88), 2, static_cast<char>(code >> 8),
                       static_cast<char>(code & 0xFF)};
}

// Frames a client must not send are answered with a close frame that tells why, and the connection
// ends; none reaches the reader. Text split inside a character between fragments is whole text.
TEST(WebSocketServerSide, FramesAClientMustNotSendCloseTheConnectionWithTheirCode) {
    const struct {
        const char* what;
        std::string bytes;
        // The multi-byte cases end in bytes that are not valid UTF-8. The last case splits é and €
        // across three fragments, and joined they are valid UTF-8.
        std::uint16_t code; // 0: the text is echoed
    } cases[] = {
        {"an unmasked text frame", encoded("hello"), ws_adapter::protocol_error},
        {"an unmasked ping", encoded("p", nullptr, ws_adapter::ping), ws_adapter::protocol_error},
        {"reserved bit 1", client_frame_as(0xC1, "hello"), ws_adapter::protocol_error},
        {"reserved bit 3", client_frame_as(0x91, "hello"), ws_adapter::protocol_error},
        {"reserved bit 2 on a ping", client_frame_as(0xA9, "p"), ws_adapter::protocol_error},
        {"opcode 3", client_frame_as(0x83, "x"), ws_adapter::protocol_error},
        {"an overlong encoding", client_frame("\xC0\xAF"), ws_adapter::invalid_payload},
        {"a surrogate", client_frame("a\xED\xA0\x80"), ws_adapter::invalid_payload},
        {"a code point past U+10FFFF", client_frame("\xF4\x90\x80\x80"), ws_adapter::invalid_payload},
        {"a character cut short", client_frame("ab\xE2\x82"), ws_adapter::invalid_payload},
        {"a stray continuation byte", client_frame("\x80"), ws_adapter::invalid_payload},
        {"bad UTF-8 across fragments", client_frame_as(0x01, "a\xE2") + client_frame_as(0x80, "\x28\xA1"),
         ws_adapter::invalid_payload},
        {"binary data", client_frame("bin", ws_adapter::binary), ws_adapter::unsupported_data},
        {"characters split between fragments",
         client_frame_as(0x01, "\xC3") + client_frame_as(0x00, "\xA9\xE2\x82") +
             client_frame_as(0x80, "\xAC"),
         0},
    };
    for (const auto& c : cases) {
        websocket_echo_server server(false);
        raw_websocket_client client(server.listener.port());
        ASSERT_TRUE(client.opened) << c.what;
        ASSERT_TRUE(client.push(c.bytes)) << c.what;
        if (c.code == 0) {
            // The echo is the joined fragment payloads, sent back as one unmasked text frame.
            const std::string echo = encoded("\xC3\xA9\xE2\x82\xAC");
            EXPECT_TRUE(client.read_at_least(echo.size())) << c.what;
            EXPECT_EQ(client.input, echo) << c.what;
            EXPECT_EQ(server.messages, 1) << c.what;
            continue;
        }
        EXPECT_TRUE(client.read_to_end()) << c.what;
        // Exactly one close frame carrying the case's code, and nothing more, before the stream
        // ends.
        EXPECT_EQ(client.input, close_frame(c.code)) << c.what;
        EXPECT_EQ(server.messages, 0) << c.what;
        EXPECT_EQ(server.statuses, std::vector<rivlet::status>{-1}) << c.what;
    }
}

// A bound of the adapter's own holds whole messages and fragmented ones alike. A frame that declares
// more, or a fragment that would take its message past it, ends the connection from its header: the
// client sends only the header and a few bytes, and the close comes without the rest.
TEST(WebSocketServerSide, AMessagePastTheAdaptersBoundEndsTheConnectionFromItsHeader) {
    constexpr std::size_t bound = 1000;
    const auto begun = [](unsigned char first, std::size_t declared) {
        // 24 bytes hold the whole header and part of the payload. For 1001 bytes the header is 2 +
        // 2 + 4 = 8, followed by 16 payload bytes. For 16600000 it is 2 + 8 + 4 = 14, followed by
        // 10.
        return client_frame_as(first, std::string(declared, 'b')).substr(0, 24);
    };
    // Two halves of 500 bytes reach the bound of 1000 exactly. A second fragment of 501 bytes
    // would bring the message to 1001.
    const std::string half(bound / 2, 'h');
    const struct {
        const char* what;
        std::string bytes;
        std::string echoed; // empty: the connection ends with message_too_big
    } cases[] = {
        {"a whole frame of the bound", client_frame(std::string(bound, 'a')), std::string(bound, 'a')},
        {"a frame one byte past it, begun", begun(0x81, bound + 1), ""},
        {"16.6 MB declared, begun", begun(0x81, 16600000), ""},
        {"fragments up to the bound", client_frame_as(0x01, half) + client_frame_as(0x80, half), half + half},
        {"a fragment that takes its message past the bound, begun",
         client_frame_as(0x01, half) + begun(0x80, bound / 2 + 1), ""},
        {"a first fragment past the bound, begun", begun(0x01, bound + 1), ""},
    };
    for (const auto& c : cases) {
        // A separate server with this bound is made for every case, so no case sees state from
        // another.
        websocket_echo_server server(false, bound);
        raw_websocket_client client(server.listener.port());
        ASSERT_TRUE(client.opened) << c.what;
        ASSERT_TRUE(client.push(c.bytes)) << c.what;
        if (!c.echoed.empty()) {
            const std::string echo = encoded(c.echoed);
            EXPECT_TRUE(client.read_at_least(echo.size())) << c.what;
            EXPECT_EQ(client.input, echo) << c.what;
            continue;
        }
        EXPECT_TRUE(client.read_to_end()) << c.what;
        EXPECT_EQ(client.input, close_frame(ws_adapter::message_too_big)) << c.what;
        EXPECT_EQ(server.messages, 0) << c.what;
    }
    // No bound above the adapter's own.
    ws_adapter framing(ws_adapter::server);
    framing.set_message_limit(ws_adapter::max_message_size + 1);
    EXPECT_EQ(framing.message_limit(), ws_adapter::max_message_size);
}

// A frame check sees every frame from the client that ends no message, in its order: pings and
// pongs, which the framing answers or drops itself, and the fragments before a message's last, before
// anything is done with them; the frame that ends a message comes to the reader with it. A frame the
// check refuses ends the connection: it is neither answered nor kept.
TEST(WebSocketServerSide, AFrameCheckSeesEveryFrameThatEndsNoMessageBeforeItIsAnswered) {
    const struct {
        const char* what;
        std::string bytes;
        // seen lists opcode and length in the order the check was called. The frame that ends a
        // message never appears in it.
        std::vector<std::pair<int, std::size_t>> seen;
        std::string answered;
    } cases[] = {
        {"a ping and a pong between the fragments of a message, then a ping refused",
         client_frame("a", ws_adapter::ping) + client_frame_as(0x01, "x") + client_frame("bb", ws_adapter::pong) +
             client_frame_as(0x80, "y") + client_frame("cc", ws_adapter::ping),
         {{ws_adapter::ping, 1}, {ws_adapter::text, 1}, {ws_adapter::pong, 2}, {ws_adapter::ping, 2}},
         encoded("a", nullptr, ws_adapter::pong) + encoded("xy")},
        {"a whole message, then pongs and a ping refused",
         client_frame("t") + client_frame("1", ws_adapter::pong) + client_frame("2", ws_adapter::pong) +
             client_frame("3", ws_adapter::pong) + client_frame("ping", ws_adapter::ping),
         {{ws_adapter::pong, 1}, {ws_adapter::pong, 1}, {ws_adapter::pong, 1}, {ws_adapter::ping, 4}},
         encoded("t")},
    };
    for (const auto& c : cases) {
        websocket_echo_server server(false);
        std::vector<std::pair<int, std::size_t>> seen;
        server.check = [&seen](ws_adapter::opcode kind, std::size_t length) {
            seen.emplace_back(kind, length);
            // true allows a frame. The fourth frame makes the size 4 and is refused.
            return seen.size() < 4;
        };
        raw_websocket_client client(server.listener.port());
        ASSERT_TRUE(client.opened) << c.what;
        ASSERT_TRUE(client.push(c.bytes)) << c.what;
        EXPECT_TRUE(client.read_to_end()) << c.what;
        EXPECT_EQ(client.input, c.answered) << c.what;
        EXPECT_EQ(seen, c.seen) << c.what;
        EXPECT_EQ(server.statuses, std::vector<rivlet::status>{-1}) << c.what;
    }
}

// A client that pings and never reads holds no more than one pong in the service, however many it
// sends; the pongs that go out carry the payload of a ping.
// Many small frames that come in one read, a message of 20,000 one-byte fragments with pings between
// them and a whole message behind, are each taken where they lie: both messages come whole and in
// their order, and every ping is answered.
TEST(WebSocketServerSide, AMessageOfManyFragmentsInOneReadComesWholeWithWhatFollows) {
    websocket_echo_server server(false);
    raw_websocket_client client(server.listener.port());
    ASSERT_TRUE(client.opened);
    std::string text;
    // A message of 20000 letters, each to go in a fragment of its own.
    for (int i = 0; i < 20000; ++i)
        text += static_cast<char>('a' + i % 26);
    std::string frames;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Fragment 0 opens the text message with opcode 0x01, the last has FIN, 0x80, and the rest
        // are continuations, 0x00.
        const unsigned char first = (i + 1 == text.size() ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00);
        frames += client_frame_as(first, text.substr(i, 1));
        // Pings follow fragments 0, 5000, 10000 and 15000: four in all, each inside the message.
        if (i % 5000 == 0)
            frames += client_frame("p", ws_adapter::ping);
    }
    frames += client_frame("behind");
    ASSERT_TRUE(client.push(frames));
    const std::string pong = encoded("p", nullptr, ws_adapter::pong);
    const std::string expected = encoded(text) + encoded("behind");
    // The echoes without the pongs between them (0x8A never stands in the text).
    const auto echoes = [&] {
        std::string left = client.input;
        for (std::size_t at; (at = left.find(pong)) != std::string::npos;)
            left.erase(at, pong.size());
        return left;
    };
    // Each pass asks for at least one more byte. The loop ends when the echoes are long enough or
    // a read gets no further.
    while (echoes().size() < expected.size() && client.read_at_least(client.input.size() + 1)) {
    }
    EXPECT_EQ(echoes(), expected);
    // The first ping is answered before the message it came in ends.
    EXPECT_EQ(client.input.substr(0, pong.size()), pong);
    EXPECT_EQ(server.messages, 2);
}

TEST(WebSocketServerSide, APingFloodQueuesNoPongs) {
    websocket_echo_server server(false);
    raw_websocket_client client(server.listener.port());
    ASSERT_TRUE(client.opened);
    // The high-water mark of unsent output is cleared, so it measures this flood alone.
    rivlet::source::reset_largest_unsent_output();
    // Each ping carries the largest control payload, so each pong frame is max_control_payload + 2
    // bytes long.
    const std::string payload(ws_adapter::max_control_payload, 'p');
    std::string pings;
    for (int i = 0; i < 1000; ++i)
        pings += client_frame(payload, ws_adapter::ping);
    // 100,000 pongs of 127 bytes: far more than the socket buffers of both ends take.
    for (int round = 0; round < 100; ++round)
        ASSERT_TRUE(client.push(pings)) << round;
    ASSERT_TRUE(client.push(client_frame("after")));
    // The "after" message is echoed only once the server has worked through all 100000 pings ahead
    // of it.
    ASSERT_TRUE(tavrel_test::run_until([&] { return server.messages == 1; }, 60000));
    // The bound allows two pongs of payload + 2 bytes plus the 7-byte echo of "after", which is 2
    // + 5. With a 125-byte payload that is 2 × 127 + 7 = 261 bytes.
    EXPECT_LT(rivlet::source::largest_unsent_output(), 2 * (payload.size() + 2) + 7);
    ASSERT_TRUE(client.read_at_least(payload.size() + 2));
    // The first bytes the client receives must be a whole pong that carries the ping's payload.
    EXPECT_EQ(client.input.substr(0, payload.size() + 2), encoded(payload, nullptr, ws_adapter::pong));
}

TEST_F(WebSocketPeers, PythonClientTalksToOurServerSide) {
    X509* certificate = rivlet::tls_adapter::certificate();
    FILE* pem = std::fopen((folder / "ours.pem").c_str(), "w");
    ASSERT_NE(pem, nullptr);
    PEM_write_X509(pem, certificate);
    std::fclose(pem);

    const struct {
        bool secure;
        const char* mode;
        const char* printed;
    } cases[] = {
        {false, "exchange", "exchange ok\nbinary refused\n"},
        {true, "exchange", "exchange ok\nbinary refused\n"},
        {false, "oversized", "oversized refused\n"},
        {false, "oversized-fragments", "oversized-fragments refused\n"},
    };
    for (const auto& c : cases) {
        websocket_echo_server server(c.secure);
        // The secure case connects to localhost, a name the certificate covers, and passes
        // ours.pem for the script to trust.
        const std::string url = std::string(c.secure ? "wss://localhost:" : "ws://127.0.0.1:") +
                                std::to_string(server.listener.port()) + "/jsonrpc";
        std::vector<std::string> arguments = {"/usr/bin/python3", folder / "client.py", url, c.mode};
        if (c.secure)
            arguments.push_back(folder / "ours.pem");
        const std::string log = folder / (std::string(c.mode) + (c.secure ? "-secure" : "") + ".log");
        tavrel_test::peer_process client(arguments, log);
        ASSERT_TRUE(tavrel_test::run_until([&] { return client.finished(); }, 60000)) << c.mode;
        EXPECT_EQ(client.exit_code(), 0) << c.mode << "\n" << tavrel_test::file_text(log);
        // The printed output must match exactly, so a message echoed where a refusal was expected
        // shows up as a difference.
        EXPECT_EQ(tavrel_test::file_text(log), c.printed) << c.mode;
        // Each script run ends its connection, and the server records one read error for it.
        EXPECT_EQ(server.statuses, std::vector<rivlet::status>{-1}) << c.mode;
    }
}

TEST_F(WebSocketPeers, OurClientTalksToPythonServer) {
    const std::uint16_t port = tavrel_test::free_port();
    tavrel_test::peer_process server({"/usr/bin/python3", folder / "server.py", std::to_string(port)},
                                     folder / "server.log");
    // The Python server may take a while to start, so the test waits until its port accepts
    // connections.
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port))
        << tavrel_test::file_text(folder / "server.log");

    auto socket = make_ref<rivlet::ip::tcp::socket>();
    ASSERT_EQ(tavrel_test::connect_to(socket, "ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc"), 0);
    tavrel_test::send_text(socket, "hello");
    // The first reply shows the request the client sent: the path with encoding=text added, and a
    // Host header with the port.
    const std::vector<std::string> expected = {"/jsonrpc?encoding=text 127.0.0.1:" + std::to_string(port),
                                               "hello", "abcd", "pong seen"};
    for (const std::string& message : expected) {
        const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
        ASSERT_EQ(r.status, 0) << tavrel_test::file_text(folder / "server.log");
        // "abcd" comes from two fragments and arrives as a single message.
        EXPECT_EQ(message_text(r), message);
    }
    EXPECT_EQ(tavrel_test::read_once(socket).status, -2) << "the server's close frame ends the stream";
    socket->close(true);
}

} // namespace
