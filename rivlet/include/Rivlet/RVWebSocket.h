// The WebSocket link of a source's adapter chain: the client's opening handshake and its reply check,
// text frames out, and frames in, reassembled into whole text messages of bounded size.
#pragma once

#include "Rivlet/RVPeers.h"
#include "Rivlet/RVSource.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rivlet {

// Every send leaves as one text frame (masked by a client, as peers require); every read delivers one
// whole text message followed by a zero byte that the delivered length counts. Pings are answered (at
// most one pong under way), pongs dropped; a close frame from the peer ends the stream (-2); binary
// data, a bad frame, a frame masked the wrong way for its sender, a client's text that is not UTF-8
// or an oversized message is an error (-1), told to the peer first in a close frame with its status
// code. A frame check, where one is set, sees the frames the reader never sees as they are. A server-mode adapter is open from the start: the HTTP layer answers the upgrade request
// itself, with accept_key; it hands each whole message on in its turn, in the order of the peers'
// costs that the HTTP server's requests take theirs in (peers::turns): one peer's stream of messages
// gets its share of the run loop, not all of it. It reads its socket no further while a message
// waits.
class ws_adapter : public source::adapter {
public:
    enum role : int { client = 0, server = 1 };

    enum result : std::uint32_t {
        text_fragment = 0x01,
        binary_fragment = 0x02,
        text_message = 0x81,
        binary_message = 0x82,
        close_message = 0x18,
        ping_message = 0x19,
        pong_message = 0x1A,
        handshake_done = 0x3300,
        frame_incomplete = 0xFE00,
        frame_error = 0xFF00,
    };

    // Status codes of the close frames this side sends when it gives up on a connection.
    enum close_status : std::uint16_t {
        protocol_error = 1002,
        unsupported_data = 1003,
        invalid_payload = 1007,
        message_too_big = 1009,
    };

    enum opcode : unsigned char {
        continuation = 0x0,
        text = 0x1,
        binary = 0x2,
        close = 0x8,
        ping = 0x9,
        pong = 0xA,
    };

    // The longest message, whole or reassembled from fragments; a longer one closes the connection.
    // A user that knows its peer less may set a smaller bound per adapter (set_message_limit).
    static constexpr std::size_t max_message_size = 16 * 1024 * 1024;
    // The longest handshake reply head a client waits for.
    static constexpr std::size_t max_handshake_size = 16384;
    // The longest frame header: 2 bytes, 8 of length, 4 of masking key.
    static constexpr std::size_t max_header_size = 14;
    // The payload of a control frame is at most this long.
    static constexpr std::size_t max_control_payload = 125;

    static ws_adapter* make_client();
    static ws_adapter* make_server();

    explicit ws_adapter(int mode);
    ~ws_adapter() override;

    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion) override;
    // The lower handshakes, then the upgrade request; the completion runs once that is handed down.
    void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                   handshake_completion completion) override;
    // One text frame; held until the server's reply has been accepted.
    void send(const unsigned char* data, std::size_t length, send_completion completion) override;
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override;
    // A server's: whether a whole frame waits in the buffer, and its hand-over at its turn.
    bool keeps_input() const override;
    void recv_kept(recv_completion completion) override;

    // The Sec-WebSocket-Accept value that answers key.
    static std::string accept_key(const std::string& key);
    // One frame with FIN set into output (room for max_header_size + length bytes); the frame's
    // length. With a masking key the payload is masked and the key sent.
    static std::size_t encode_frame(const unsigned char* payload, std::size_t length, unsigned char* output,
                                    opcode kind = text, const unsigned char* mask = nullptr);
    // Decodes the frame at the front of buffered (at least 2 bytes), unmasking in place, into output
    // (payload and a zero byte: room for the frame's payload + 1). delivered is the payload length
    // + 1, consumed the frame's length. A frame that declares more than max_message_size is an error.
    static result decode_frame(unsigned char* buffered, std::size_t count, unsigned char* output,
                               std::size_t output_size, std::size_t& delivered, std::size_t& consumed);
    // Checks the server's reply head against the expected accept key; header_length is the head's
    // length with its blank line once it is complete.
    static result parse_server_handshake(const unsigned char* buffered, std::size_t count,
                                         const std::string& expected_accept, std::size_t& header_length);
    // The client's upgrade request for target with key.
    static std::string client_request(const rivlet::uri& target, const std::string& key);

    int mode() const { return m_mode; }
    bool is_open() const { return m_open; }

    // The longest message this adapter takes from now on (at most max_message_size). A frame that
    // declares more, or a fragment that takes its message past it, closes the connection with
    // message_too_big as soon as its header has come: the rest of it is never read.
    void set_message_limit(std::size_t bytes);
    std::size_t message_limit() const { return m_message_limit; }

    // Sees each frame from the peer that ends no message, control frames but a close and fragments
    // before a message's last, once it has come whole and before it is answered or kept: its opcode
    // and payload length. The frame that ends a message reaches the reader with its message. false
    // ends the connection as an error (the check has told the peer why). Null checks nothing.
    using frame_check = std::function<bool(opcode kind, std::size_t payload_length)>;
    void check_frames(frame_check check) { m_check = std::move(check); }

    // Sends a close frame with code and reason (cut to what a control frame holds) below this
    // adapter, so that the peer learns why before the connection ends; whether it reads it is its
    // business.
    void send_close(std::uint16_t code, const std::string& reason = std::string());

private:
    struct pending_frame {
        std::vector<unsigned char> bytes;
        send_completion completion;
    };

    // Sends the upgrade request below; -1 when target cannot be asked for.
    status send_client_handshake(const smart_ref<rivlet::uri>& target);
    // Sends the frames held until the reply; false when the source closed meanwhile (this adapter
    // is then gone).
    bool flush_pending();
    std::vector<unsigned char> frame(const unsigned char* payload, std::size_t length, opcode kind) const;
    // Decodes the buffered frames and reports each message, then one final call. A server hands one
    // whole message a turn: one that came fresh goes at once while no other work waits for its turn
    // and the pass has time left; the next waits for its turn (pulled: the reader asked for it).
    void deliver(const recv_completion& completion, bool pulled = false);
    // A server's: hands the next kept message through the read that waits for it, or lets the next
    // read have it at once.
    void take_turn();
    // The peer's key of the source (peers::key_of).
    const std::string& peer_key();
    void answer_ping(const unsigned char* payload, std::size_t length);
    // Tells the peer code in a close frame and reports the error to the reader.
    void fail(std::uint16_t code, const recv_completion& completion);

    int m_mode;
    bool m_open;
    smart_ref<rivlet::uri> m_target;
    std::string m_expected_accept;
    std::vector<unsigned char> m_buffer;
    std::deque<pending_frame> m_pending;
    std::size_t m_message_limit = max_message_size;
    frame_check m_check;
    std::vector<unsigned char> m_message; // fragments of a text message so far
    bool m_assembling = false;
    // A pong handed down and not yet sent, and the payload of the latest ping that came meanwhile.
    bool m_pong_in_flight = false;
    bool m_pong_owed = false;
    std::vector<unsigned char> m_owed_pong;
    // A server's turns: the read waiting for the next message, and whether the turn came.
    std::string m_peer_key;
    recv_completion m_parked;
    bool m_granted = false;
    peers::turn_waiter m_turn{[this] { take_turn(); }};
};

} // namespace rivlet
