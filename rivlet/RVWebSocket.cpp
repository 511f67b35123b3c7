// The WebSocket adapter: the client's upgrade request and reply check, frame encoding and decoding,
// and the receive step that turns frames into whole text messages and answers pings.
#include "Rivlet/RVWebSocket.h"

#include "RVSource_adapters.h"
#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSha1.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace rivlet {

namespace {

// Appended to the client's key before hashing, so that only a server that read the key can produce
// the expected accept value.
const char accept_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char switching_protocols[] = "HTTP/1.1 101 Switching Protocols";
const char accept_header[] = "Sec-WebSocket-Accept";

// Filled in by read_header; header_length counts the mask key bytes when the frame is masked.
struct frame_header {
    bool fin = false;
    unsigned char opcode = 0;
    bool masked = false;
    std::size_t header_length = 0;
    std::size_t payload_length = 0;
    // With frame_error: the status code of the close frame that tells the peer why.
    std::uint16_t close_code = 0;
};

// Accepts the opcodes up to binary and those from close through pong; anything in between or above
// is refused.
bool known_opcode(unsigned opcode) {
    return opcode <= ws_adapter::binary || (opcode >= ws_adapter::close && opcode <= ws_adapter::pong);
}

// Reads the header of the frame at the front of buffered: frame_incomplete until the whole frame has
// arrived, frame_error (with its close code) for a frame this side never accepts, else 0. No
// extension is ever agreed, so a reserved bit set is an error, and so is a frame longer than limit.
// Once the whole header is there, header_length and payload_length are set, even while the payload is
// still on its way.
std::uint32_t read_header(const unsigned char* buffered, std::size_t count, frame_header& header,
                          std::size_t limit, bool tell = true) {
    if (count < 2)
        return ws_adapter::frame_incomplete;
    header.fin = (buffered[0] & 0x80) != 0;
    header.opcode = buffered[0] & 0x0F;
    header.masked = (buffered[1] & 0x80) != 0;
    // 0x70 covers the three reserved bits.
    if ((buffered[0] & 0x70) != 0 || !known_opcode(header.opcode)) {
        if (tell)
            RV_LOG(log::error, "%s %u",
                   (buffered[0] & 0x70) != 0 ? "reserved bits set in a frame of opcode" : "unknown opcode",
                   static_cast<unsigned>(header.opcode));
        header.close_code = ws_adapter::protocol_error;
        return ws_adapter::frame_error;
    }
    // A seven-bit length of 126 means a 16-bit big-endian length follows and 127 a 64-bit one; for
    // example 0x81 0x7E 0x01 0x00 is a final text frame of 256 bytes with a 4-byte header.
    const unsigned length7 = buffered[1] & 0x7F;
    std::uint64_t length = length7;
    std::size_t header_length = 2;
    if (length7 == 126) {
        if (count < 4)
            return ws_adapter::frame_incomplete;
        length = (std::uint64_t{buffered[2]} << 8) | buffered[3];
        header_length = 4;
    } else if (length7 == 127) {
        if (count < 10)
            return ws_adapter::frame_incomplete;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | buffered[i];
        header_length = 10;
    }
    // The length is checked before the mask and payload have arrived, so an oversized frame is
    // refused without buffering it.
    if (length > limit) {
        if (tell)
            RV_LOG(log::error, "frame of %llu bytes is longer than %zu",
                   static_cast<unsigned long long>(length), limit);
        header.close_code = ws_adapter::message_too_big;
        return ws_adapter::frame_error;
    }
    // Control frames are the opcodes from close upward; they may not be fragmented or exceed the
    // control payload limit.
    if (header.opcode >= ws_adapter::close && (length > ws_adapter::max_control_payload || !header.fin)) {
        if (tell)
            RV_LOG(log::error, "malformed control frame");
        header.close_code = ws_adapter::protocol_error;
        return ws_adapter::frame_error;
    }
    // The four mask key bytes sit between the length and the payload.
    if (header.masked)
        header_length += 4;
    if (count < header_length)
        return ws_adapter::frame_incomplete;
    header.header_length = header_length;
    header.payload_length = static_cast<std::size_t>(length);
    if (count - header_length < header.payload_length)
        return ws_adapter::frame_incomplete;
    return 0;
}

bool equals_ignoring_case(const std::string& a, const char* b) {
    const std::size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A host that can stand in the Host line as it is.
bool is_plain_host(const std::string& host) {
    if (host.empty())
        return false;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Spaces, control bytes, non-ASCII bytes and URI delimiters are refused, because any of
        // them would change what the Host line says.
        if (byte <= 0x20 || byte >= 0x7F || std::strchr("/?#@[]\\", c) != nullptr)
            return false;
    }
    return true;
}

// Whether text is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool is_utf8(const unsigned char* text, std::size_t length) {
    for (std::size_t i = 0; i < length;) {
        const unsigned char lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0, 0xC1 and leads from 0xF5 up fall to the else branch: the first two only start
        // overlong forms and the rest start values past U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            // Narrowing the second byte's range rejects overlong three-byte forms after 0xE0,
            // surrogates after 0xED, overlong four-byte forms after 0xF0 and values above U+10FFFF
            // after 0xF4.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // At least extra bytes must follow the lead; for example "E2 82 AC" passes, but "E2 82" at
        // the end of the text fails here.
        if (length - i <= extra || text[i + 1] < low || text[i + 1] > high)
            return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

void random_bytes(unsigned char* out, std::size_t count) {
    // RAND_bytes returns 1 on success; otherwise std::random_device fills the buffer, one call for
    // each byte.
    if (RAND_bytes(out, static_cast<int>(count)) == 1)
        return;
    std::random_device device;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(device());
}

} // namespace

ws_adapter* ws_adapter::make_client() {
    return new ws_adapter(client);
}

ws_adapter* ws_adapter::make_server() {
    return new ws_adapter(server);
}

// A server adapter starts open because it sends no upgrade request and waits for no reply; a
// client stays closed until parse_server_handshake accepts the reply.
ws_adapter::ws_adapter(int mode) : m_mode(mode), m_open(mode == server) {}

void ws_adapter::set_message_limit(std::size_t bytes) {
    // A caller's limit can lower the bound but never raise it past max_message_size.
    m_message_limit = std::min(bytes, max_message_size);
}

ws_adapter::~ws_adapter() {
    RV_LOG(log::debug, "%s", "");
    // The read that waited holds the source and its reader: let go on a later turn, not inside the
    // source's close.
    if (m_parked)
        runloop::instance()->dispatch([parked = std::move(m_parked)] {});
}

// SHA-1 of the key followed by the fixed string, base64-encoded: the value the server must return
// in Sec-WebSocket-Accept.
std::string ws_adapter::accept_key(const std::string& key) {
    return base64::encode(crypto::hash::sha1::digest(key + accept_guid));
}

// output needs room for the longest header plus length bytes. FIN is always set, so every message
// goes out as one frame; for example 300 bytes take the 126 form with 0x01 0x2C and, with a mask,
// make 8 + 300 = 308 bytes.
std::size_t ws_adapter::encode_frame(const unsigned char* payload, std::size_t length, unsigned char* output,
                                     opcode kind, const unsigned char* mask) {
    output[0] = static_cast<unsigned char>(0x80 | kind);
    std::size_t header_length;
    if (length <= 125) {
        output[1] = static_cast<unsigned char>(length);
        header_length = 2;
    } else if (length <= 0xFFFF) {
        output[1] = 126;
        output[2] = static_cast<unsigned char>(length >> 8);
        output[3] = static_cast<unsigned char>(length);
        header_length = 4;
    } else {
        output[1] = 127;
        const auto wide = static_cast<std::uint64_t>(length);
        for (int i = 0; i < 8; ++i)
            output[2 + i] = static_cast<unsigned char>(wide >> (8 * (7 - i)));
        header_length = 10;
    }
    if (mask != nullptr) {
        output[1] |= 0x80;
        std::memcpy(output + header_length, mask, 4);
        header_length += 4;
        for (std::size_t i = 0; i < length; ++i)
            output[header_length + i] = static_cast<unsigned char>(payload[i] ^ mask[i % 4]);
    } else if (length != 0) {
        std::memcpy(output + header_length, payload, length);
    }
    return header_length + length;
}

// The payload is unmasked in place, so buffered is changed. output receives the payload and a
// terminating zero, and delivered counts that zero. A continuation is reported as text, and
// deliver checks that a message is being assembled.
ws_adapter::result ws_adapter::decode_frame(unsigned char* buffered, std::size_t count, unsigned char* output,
                                            std::size_t output_size, std::size_t& delivered,
                                            std::size_t& consumed) {
    delivered = 0;
    consumed = 0;
    frame_header header;
    // The largest message size is the limit here because deliver has already applied the
    // connection's own limit.
    if (const std::uint32_t outcome = read_header(buffered, count, header, max_message_size))
        return static_cast<result>(outcome);
    if (output_size < header.payload_length + 1)
        return frame_error;
    unsigned char* payload = buffered + header.header_length;
    if (header.masked) {
        const unsigned char* mask = payload - 4;
        for (std::size_t i = 0; i < header.payload_length; ++i)
            payload[i] ^= mask[i % 4];
    }
    if (header.payload_length != 0)
        std::memcpy(output, payload, header.payload_length);
    output[header.payload_length] = 0;
    delivered = header.payload_length + 1;
    consumed = header.header_length + header.payload_length;
    switch (header.opcode) {
    case continuation:
    case text:
        return header.fin ? text_message : text_fragment;
    case binary:
        return header.fin ? binary_message : binary_fragment;
    case close:
        return close_message;
    case ping:
        return ping_message;
    case pong:
        return pong_message;
    default:
        RV_LOG(log::error, "unknown opcode %u", static_cast<unsigned>(header.opcode));
        return frame_error;
    }
}

ws_adapter::result ws_adapter::parse_server_handshake(const unsigned char* buffered, std::size_t count,
                                                      const std::string& expected_accept,
                                                      std::size_t& header_length) {
    header_length = 0;
    const std::string text(reinterpret_cast<const char*>(buffered), count);
    const std::size_t end = text.find("\r\n\r\n");
    // While no blank line has arrived it keeps waiting until max_handshake_size bytes are
    // buffered; a header block ending past that bound is refused too.
    if (end == std::string::npos || end + 4 > max_handshake_size) {
        if (count < max_handshake_size)
            return frame_incomplete;
        RV_LOG(log::error, "websocket handshake reply longer than %zu bytes", max_handshake_size);
        return frame_error;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < end;) {
        std::size_t stop = text.find("\r\n", start);
        if (stop == std::string::npos || stop > end)
            stop = end;
        if (stop > start)
            lines.push_back(text.substr(start, stop - start));
        start = stop + 2;
    }
    if (lines.empty()) {
        RV_LOG(log::error, "no lines in websocket handshake header???");
        return frame_error;
    }
    if (lines.front() != switching_protocols) {
        RV_LOG(log::error, "expecting '%s', received %s", switching_protocols, lines.front().c_str());
        return frame_error;
    }
    bool accepted = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) {
            RV_LOG(log::error, "malformed header");
            return frame_error;
        }
        if (!equals_ignoring_case(lines[i].substr(0, colon), accept_header))
            continue;
        // Every Sec-WebSocket-Accept line must match after trimming, and an empty expected value
        // always fails, so a reply can't be accepted before a key was sent.
        if (expected_accept.empty() || trimmed(lines[i].substr(colon + 1)) != expected_accept) {
            RV_LOG(log::error, "bad accept key in websocket handshake");
            return frame_error;
        }
        accepted = true;
    }
    if (!accepted) {
        RV_LOG(log::error, "no accept key in websocket handshake");
        return frame_error;
    }
    // Counts through the blank line, so anything after it in the buffer is frame data.
    header_length = end + 4;
    return handshake_done;
}

std::string ws_adapter::client_request(const rivlet::uri& target, const std::string& key) {
    // Hosts with a colon are taken as IPv6 literals: they may hold only hex digits, colons and
    // dots, and go out in brackets; for example "::1" on port 8080 becomes "Host: [::1]:8080".
    if (!is_plain_host(target.host) && target.host.find(':') == std::string::npos) {
        RV_LOG(log::error, "unusable websocket host '%s'", target.host.c_str());
        return std::string();
    }
    std::string host = target.host;
    if (host.find(':') != std::string::npos) {
        for (const char c : host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                RV_LOG(log::error, "unusable websocket host '%s'", target.host.c_str());
                return std::string();
            }
        host = "[" + host + "]";
    }
    const int default_port = target.scheme == "wss" || target.scheme == "https" ? 443 : 80;
    if (target.port != 0 && target.port != default_port)
        host += ":" + std::to_string(target.port);

    // Each byte except '/' goes through uri::escape, so the unescaped path is written back in
    // escaped form: "/a b" becomes "/a%20b".
    std::string path;
    for (const char c : target.path.empty() ? std::string("/") : target.path)
        path += c == '/' ? std::string(1, c) : uri::escape(std::string(1, c));

    // The query sent is always "encoding=text".
    std::string request = "GET " + path + "?encoding=text HTTP/1.1\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Host: " + host + "\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "\r\n";
    return request;
}

void ws_adapter::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    if (next == nullptr) {
        completion(-1, target, ip::address::list());
        return;
    }
    // The adapters below may connect to a proxy instead; the request names the real target.
    m_target = target;
    next->connect(target, std::move(completion));
}

void ws_adapter::handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                           handshake_completion completion) {
    if (next == nullptr) {
        completion(-1);
        return;
    }
    // keep holds the source for the callback, which must not run its check against a source that
    // has been released.
    const smart_ref<source> keep = owner;
    next->handshake(target, remote, [this, keep, target, completion = std::move(completion)](status lower) {
        // With an error below, a closed source or an adapter already open (a server), no request
        // is sent: the result is the lower error, else -1 if closed, else 0.
        if (lower != 0 || keep->is_closed() || m_open) {
            completion(lower != 0 ? lower : keep->is_closed() ? -1 : 0);
            return;
        }
        completion(send_client_handshake(m_target ? m_target : target));
    });
}

status ws_adapter::send_client_handshake(const smart_ref<rivlet::uri>& target) {
    if (!target)
        return -1;
    const std::string key = uuid::create()->to_base64();
    const std::string request = client_request(*target, key);
    if (request.empty())
        return -1;
    // Stored before the request goes out, because the reply is checked against it in recv.
    m_expected_accept = accept_key(key);
    // A result of 0 means the request was handed on; a failure to send it is only logged.
    owner->send_from(next, reinterpret_cast<const unsigned char*>(request.data()), request.size(),
                     [](status result) {
                         if (result != 0)
                             RV_LOG_LIMITED(log::error, "send failed: %d", result);
                     });
    return 0;
}

std::vector<unsigned char> ws_adapter::frame(const unsigned char* payload, std::size_t length,
                                             opcode kind) const {
    std::vector<unsigned char> bytes(max_header_size + length);
    unsigned char mask[4];
    // Client frames are masked with a fresh random key each time; server frames go unmasked.
    if (m_mode == client)
        random_bytes(mask, sizeof mask);
    bytes.resize(encode_frame(payload, length, bytes.data(), kind, m_mode == client ? mask : nullptr));
    return bytes;
}

void ws_adapter::send(const unsigned char* data, std::size_t length, send_completion completion) {
    std::vector<unsigned char> bytes = frame(data, length, text);
    // Until the upgrade reply is accepted, frames wait in m_pending with their completions and go
    // out from flush_pending.
    if (!m_open) {
        m_pending.push_back(pending_frame{std::move(bytes), std::move(completion)});
        return;
    }
    if (next == nullptr) {
        completion(-1, nullptr, 0);
        return;
    }
    next->send(bytes.data(), bytes.size(), std::move(completion));
}

void ws_adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    if (next == nullptr) {
        completion(-1, nullptr, 0, false);
        return;
    }
    next->recv(data, length,
               [this, completion = std::move(completion)](status result, const unsigned char* bytes,
                                                          std::size_t count, bool more) {
                   if (result != 0) {
                       RV_LOG(log::error, "received error %d...closing connection", result);
                       completion(result, nullptr, 0, false);
                       return;
                   }
                   // Bytes accumulate in m_buffer across calls, because a frame or the reply can
                   // arrive split over several reads.
                   if (count != 0)
                       m_buffer.insert(m_buffer.end(), bytes, bytes + count);
                   // A layer below that reports in pieces calls again; decode once it is done.
                   if (more)
                       return;
                   if (!m_open) {
                       std::size_t header_length = 0;
                       switch (parse_server_handshake(m_buffer.data(), m_buffer.size(), m_expected_accept,
                                                      header_length)) {
                       case handshake_done:
                           break;
                       case frame_incomplete:
                           completion(0, nullptr, 0, false);
                           return;
                       default:
                           RV_LOG(log::error, "received a frame error...closing connection");
                           completion(-1, nullptr, 0, false);
                           return;
                       }
                       m_open = true;
                       // The reply's bytes are removed before delivery, because frames sent right
                       // after the reply can arrive in the same read.
                       m_buffer.erase(m_buffer.begin(),
                                      m_buffer.begin() + static_cast<std::ptrdiff_t>(header_length));
                       if (!flush_pending())
                           return; // the source closed meanwhile; this adapter is gone
                   }
                   deliver(completion);
               });
}

bool ws_adapter::flush_pending() {
    const smart_ref<source> keep = owner;
    // The queue is moved out first so m_pending is empty however the sends below turn out; send
    // does not add to it any more because m_open is already true.
    std::deque<pending_frame> queued = std::move(m_pending);
    m_pending.clear();
    while (!queued.empty()) {
        pending_frame entry = std::move(queued.front());
        queued.pop_front();
        if (keep->is_closed())
            entry.completion(-1, nullptr, 0);
        else
            next->send(entry.bytes.data(), entry.bytes.size(), entry.completion);
    }
    return !keep->is_closed();
}

bool ws_adapter::keeps_input() const {
    // True only for a server holding a frame that is complete or that will be refused. tell is
    // false because this is only a probe, and the same frame is logged when deliver reads it.
    if (m_mode != server || m_buffer.size() < 2)
        return false;
    frame_header header;
    return read_header(m_buffer.data(), m_buffer.size(), header, m_message_limit, false) != frame_incomplete;
}

void ws_adapter::recv_kept(recv_completion completion) {
    // Without a granted turn the completion is kept and the peer queues for one; take_turn
    // delivers it later.
    if (!m_granted) {
        m_parked = std::move(completion);
        m_turn.wait(peer_key());
        return;
    }
    deliver(completion, true);
}

void ws_adapter::take_turn() {
    m_granted = true;
    if (!m_parked)
        return;
    // Cleared explicitly after the move, since a moved-from std::function need not be empty, and
    // the same completion must not run twice.
    const recv_completion parked = std::move(m_parked);
    m_parked = nullptr;
    deliver(parked, true);
}

const std::string& ws_adapter::peer_key() {
    // Computed once from the owner's peer and then cached.
    if (m_peer_key.empty() && owner)
        m_peer_key = ip::peer_key(owner->peer());
    return m_peer_key;
}

void ws_adapter::deliver(const recv_completion& completion, bool pulled) {
    // The frames are read where they lie and the bytes of those taken go once, at the end: taking
    // each frame off the front moved everything behind it, the square of a batch of small frames.
    std::size_t at = 0;
    bool handed = false;
    // Runs whenever a pass ends without failing: it drops the consumed bytes in one erase and
    // calls the completion with no data; only when a message was handed on is that call timed and
    // charged to the peer.
    const auto taken = [this, &at, &completion, &handed] {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at));
        if (!handed) {
            completion(0, nullptr, 0, false);
            return;
        }
        // The message's work runs in the reader now: it is its peer's cost.
        const std::string key = peer_key();
        const auto began = std::chrono::steady_clock::now();
        completion(0, nullptr, 0, false);
        peers::turns::shared().charge(key, std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count());
    };
    for (;;) {
        unsigned char* frame = m_buffer.data() + at;
        const std::size_t count = m_buffer.size() - at;
        if (count < 2) {
            taken();
            return;
        }
        frame_header header;
        const std::uint32_t outcome = read_header(frame, count, header, m_message_limit);
        if (outcome == frame_error) {
            fail(header.close_code, completion);
            return;
        }
        // A fragment that takes its message past the bound ends the connection from its header, as a
        // whole frame does: what it would bring is never buffered.
        if (header.header_length != 0 && header.opcode == continuation && m_assembling &&
            header.payload_length > m_message_limit - std::min(m_message.size(), m_message_limit)) {
            RV_LOG(log::error, "fragmented message longer than %zu bytes", m_message_limit);
            fail(message_too_big, completion);
            return;
        }
        if (outcome == frame_incomplete) {
            taken();
            return;
        }
        // Clients mask every frame and servers none: a frame the other way round is not the peer's.
        if (header.masked != (m_mode == server)) {
            RV_LOG(log::error, "%s frame from the %s", header.masked ? "masked" : "unmasked",
                   m_mode == server ? "client" : "server");
            fail(protocol_error, completion);
            return;
        }
        const bool ends_message = header.fin && (header.opcode == text || header.opcode == continuation);
        // The check covers every frame that neither ends a text message nor closes: fragments,
        // pings, pongs and binary frames. A refusal ends the read with -1 and sends no close
        // frame.
        if (m_check && !ends_message && header.opcode != close &&
            !m_check(static_cast<opcode>(header.opcode), header.payload_length)) {
            completion(-1, nullptr, 0, false);
            return;
        }
        // One whole message a turn.
        if (m_mode == server && ends_message) {
            peers::turns& order = peers::turns::shared();
            // A pulled delivery needs a granted turn; an unprompted one needs nobody waiting, on
            // this peer or overall, and budget left. handed limits each pass to one message, and a
            // message without a turn stays in the buffer.
            const bool turn =
                !handed &&
                (pulled ? m_granted : !m_turn.waiting() && !order.waiting() && !order.pass_budget_spent());
            if (!turn) {
                m_turn.wait(peer_key());
                taken();
                return;
            }
            handed = true;
            m_granted = false;
        }
        // One byte more than the payload for the zero that decode_frame appends.
        std::vector<unsigned char> payload(header.payload_length + 1);
        std::size_t delivered = 0;
        std::size_t consumed = 0;
        const result kind = decode_frame(frame, count, payload.data(), payload.size(), delivered, consumed);
        switch (kind) {
        case text_message:
        case text_fragment: {
            const bool continues = header.opcode == continuation;
            // A continuation needs a message under way, and a new text frame may not start while
            // one is.
            if (continues != m_assembling) {
                RV_LOG(log::error, "%s",
                       continues ? "continuation frame without a message to continue"
                                 : "new message inside a fragmented one");
                fail(protocol_error, completion);
                return;
            }
            if (m_assembling || kind == text_fragment) {
                // delivered - 1 leaves out the terminating zero.
                if (m_message.size() + delivered - 1 > m_message_limit) {
                    RV_LOG(log::error, "fragmented message longer than %zu bytes", m_message_limit);
                    fail(message_too_big, completion);
                    return;
                }
                m_message.insert(m_message.end(), payload.begin(),
                                 payload.begin() + static_cast<std::ptrdiff_t>(delivered - 1));
            }
            if (kind == text_fragment) {
                m_assembling = true;
                break;
            }
            std::vector<unsigned char>& text = m_assembling ? m_message : payload;
            const std::size_t length = m_assembling ? m_message.size() : delivered - 1;
            // The service trusts what it sends itself; a client's text must be what it claims to be.
            if (m_mode == server && !is_utf8(text.data(), length)) {
                RV_LOG(log::error, "text message of %zu bytes is not UTF-8", length);
                fail(invalid_payload, completion);
                return;
            }
            if (m_assembling) {
                m_assembling = false;
                // The assembled message gets its zero as well, so both branches hand over a length
                // that includes the terminator.
                m_message.push_back(0);
                completion(0, m_message.data(), m_message.size(), true);
                m_message.clear();
            } else {
                completion(0, payload.data(), delivered, true);
            }
            break;
        }
        case ping_message:
            // The length passed leaves out the zero that decode_frame appended.
            answer_ping(payload.data(), delivered - 1);
            break;
        case pong_message:
            break;
        case close_message:
            RV_LOG(log::error, "received a close frame");
            // -2 marks a close from the peer; no close frame is sent back from here.
            completion(-2, nullptr, 0, false);
            return;
        case binary_message:
        case binary_fragment:
            RV_LOG(log::error, "binary frames are not accepted...closing connection");
            fail(unsupported_data, completion);
            return;
        default:
            fail(protocol_error, completion);
            return;
        }
        // Only the read position moves; the bytes are dropped by taken at the end.
        at += consumed;
    }
}

void ws_adapter::answer_ping(const unsigned char* payload, std::size_t length) {
    // A peer that pings faster than it reads would otherwise queue pongs without end: while one is on
    // its way, only the latest ping waits for its own (RFC 6455 5.5.3 allows answering just that one).
    if (m_pong_in_flight) {
        m_owed_pong.assign(payload, payload + length);
        m_pong_owed = true;
        return;
    }
    const std::vector<unsigned char> answer = frame(payload, length, pong);
    m_pong_in_flight = true;
    const smart_ref<source> keep = owner;
    owner->send_from(next, answer.data(), answer.size(), [this, keep](status result) {
        if (result != 0)
            RV_LOG(log::error, "pong not sent: %d", result);
        // The adapters go with the source's close.
        if (keep->is_closed())
            return;
        // Checked after is_closed, because this adapter ends with the source and must not be
        // touched once it has closed.
        m_pong_in_flight = false;
        if (!m_pong_owed)
            return;
        m_pong_owed = false;
        // Moved out and cleared before answering, so the nested call can store a newer ping while
        // this one is sent.
        const std::vector<unsigned char> owed = std::move(m_owed_pong);
        m_owed_pong.clear();
        answer_ping(owed.data(), owed.size());
    });
}

void ws_adapter::send_close(std::uint16_t code, const std::string& reason) {
    // The status code goes first in big-endian order, and the reason is cut to what the control
    // payload limit leaves after those two bytes.
    std::vector<unsigned char> payload = {static_cast<unsigned char>(code >> 8),
                                          static_cast<unsigned char>(code)};
    const std::size_t room = max_control_payload - payload.size();
    payload.insert(payload.end(), reason.begin(),
                   reason.begin() + static_cast<std::ptrdiff_t>(std::min(reason.size(), room)));
    const std::vector<unsigned char> bytes = frame(payload.data(), payload.size(), close);
    // The result is ignored because the connection ends right after this.
    owner->send_from(next, bytes.data(), bytes.size(), [](status) {});
}

void ws_adapter::fail(std::uint16_t code, const recv_completion& completion) {
    // The peer learns why before the connection ends (RFC 6455 7.4).
    send_close(code);
    RV_LOG(log::error, "received a frame error...closing connection (%u)", static_cast<unsigned>(code));
    completion(-1, nullptr, 0, false);
}

namespace source_adapters {

// Factories through which a source picks up WebSocket behaviour: a client adapter that first
// performs the upgrade, or a server adapter that is open from the start.
source::adapter* make_websocket_client() {
    return ws_adapter::make_client();
}

source::adapter* make_websocket_server() {
    return ws_adapter::make_server();
}

} // namespace source_adapters

} // namespace rivlet
