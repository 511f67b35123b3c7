// The DNS server of wide-area zones: UDP and TCP on one port, the bindings through which publishers
// answer the queries for their names, and the message that carries one query and its reply.
#pragma once

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVSource.h"

#include <ldns/ldns.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace dns {

// Reply sizes over UDP: without EDNS the RFC 1035 limit; with EDNS the client's size, never less
// than that and never more than what crosses common paths unfragmented.
constexpr std::size_t classic_udp_size = 512;
constexpr std::uint16_t max_edns_udp_size = 1232;
// The largest datagram a query may be.
constexpr std::size_t max_udp_query = 8192;
// Replies kept for reuse: at most this many, of at most this many bytes in all; past either, the ones
// used least recently go, those used only once first. At most max_protected_replies of those used
// again are kept from going before the others.
constexpr std::size_t max_reused_replies = 1024;
constexpr std::size_t max_reused_reply_bytes = 4 * 1024 * 1024;
constexpr std::size_t max_protected_replies = max_reused_replies * 3 / 4;
// TCP bounds: open connections at once, and how long one may stay silent. The connections are
// shared by peer key, and a link's link-local neighbours hold at most half of them: while there is
// room anyone may open more. Once they are full, a new one of a peer within its share (the bound
// divided among the peers holding some, itself counted) closes the peer holding most's connection
// that received least recently, an idle one first, or, with every peer at its share, the connection
// idle longest; a peer that would pass its share gives way itself: its own oldest is closed.
constexpr std::size_t max_tcp_connections = 100;
constexpr std::uint32_t tcp_idle_timeout_ms = 10000;
// Reply bytes a TCP client may leave unread before its further queries wait.
constexpr std::size_t max_tcp_unsent_output = 256 * 1024;

// One query and its reply.
class message : public rivlet::object {
public:
    message();
    ~message() override;

    // The sender of a UDP query; null over TCP.
    rivlet::smart_ref<rivlet::ip::endpoint> peer() const;
    void set_peer(const sockaddr* address, socklen_t length);
    // Back to a new message, keeping the buffers' room.
    void reset();
    // Frees the reply packet.
    void free_reply();

    // The parsed query, owned: its header, its one question and its EDNS, nothing else of it.
    ldns_pkt* query = nullptr;
    // The reply a handler stored; owned from then on.
    ldns_pkt* reply = nullptr;
    // The received query bytes.
    std::vector<std::uint8_t> bytes;
    // UDP: the datagram size; TCP: the length the prefix announced.
    std::uint16_t length = 0;
    // TCP: how many of the announced bytes have arrived.
    std::uint16_t received = 0;
    // The reply in wire form; a handler may also write it directly, through a reply_writer.
    std::vector<std::uint8_t> reply_wire;
    // Set by a handler whose reply follows from the query's bytes alone until this run-loop clock
    // time (or until server::forget_replies): later queries of the same bytes, whatever their id,
    // get the same reply without being parsed. 0: the reply is made anew each time.
    std::int64_t reusable_until = 0;

    // What the server read of the query besides the packet: whether it carried an OPT record and the
    // size it asked for, where its question ends in bytes (0 without exactly one question), and the
    // most bytes the reply may take over its transport.
    bool edns = false;
    std::uint16_t edns_udp_size = 0;
    std::size_t question_end = 0;
    std::size_t reply_limit = 65535;

private:
    sockaddr_storage peer_address_{};
    socklen_t peer_length_ = 0;
    mutable rivlet::smart_ref<rivlet::ip::endpoint> peer_;
};

// A reply written into wire form record by record, never past the size its transport takes: each
// record's names are compressed against a table of the names written so far (one look-up per label),
// and a record that does not fit ends its section. An answer or authority record left out sets TC
// and ends the reply there, which is then a well-formed prefix of the whole; an additional one left
// out only ends the additional section (RFC 2181 section 9).
class reply_writer {
public:
    // Begins the reply to the message's query in its reply wire, within its reply limit: the query's
    // id, opcode, RD and CD, QR set, and its question as sent.
    explicit reply_writer(message& m);
    // Begins it with the header flags, rcode and question section of a reply packet instead.
    reply_writer(message& m, const ldns_pkt* reply);
    reply_writer(const reply_writer&) = delete;
    reply_writer& operator=(const reply_writer&) = delete;

    void set_authoritative(bool authoritative);
    // An rcode of up to 12 bits: the upper ones travel in the OPT record.
    void set_rcode(unsigned rcode);
    // Writes rr into section, owned by owner when one is given. Sections come in order (answer,
    // authority, additional); false when the record is not written: it does not fit, or its section
    // is closed.
    bool add(ldns_pkt_section section, const ldns_rr* rr, const ldns_rdf* owner = nullptr);
    // Whether records of section are still taken.
    bool is_open(ldns_pkt_section section) const;
    std::uint16_t count(ldns_pkt_section section) const;
    bool truncated() const { return truncated_; }
    // Writes the section counts, the flags and, when the query had one, the OPT record.
    void finish();

private:
    bool write_name(const std::uint8_t* name, std::size_t size, bool compress);
    bool start_section(ldns_pkt_section section);

    static constexpr int after_sections = LDNS_SECTION_ADDITIONAL + 1;
    static constexpr std::size_t max_labels = LDNS_MAX_DOMAINLEN / 2 + 1;

    message& m_;
    std::vector<std::uint8_t>& out_;
    // The most bytes of records: the reply limit less the room of the OPT record.
    std::size_t limit_;
    std::uint16_t counts_[4] = {};
    // The section being written; records of an earlier one are refused.
    int section_ = LDNS_SECTION_QUESTION;
    bool closed_ = false;
    bool truncated_ = false;
    bool finished_ = false;
    bool authoritative_ = false;
    unsigned rcode_ = 0;
    // A name written: its uncompressed bytes, where its labels start, and where each of its endings
    // can be pointed at (0: nowhere). The last one, and room for the next.
    struct written_name {
        std::uint8_t bytes[LDNS_MAX_DOMAINLEN + 1];
        std::size_t size = 0;
        std::size_t labels = 0;
        std::uint16_t starts[max_labels];
        std::uint16_t targets[max_labels];
    };
    written_name written_[2];
    int last_written_ = 0;
};

namespace server {

using handler = std::function<void(const rivlet::smart_ref<message>&)>;

// A registered query handler; it stays registered until its registrant lets go of it.
class binding : public rivlet::cookie {
public:
    binding();
    ~binding() override;

    // The name in canonical form, or null for every name.
    ldns_rdf* name = nullptr;
    std::uint32_t type = 255;
    std::uint32_t klass = 255;
    server::handler handler;

    // Whether a canonical (lower-case) wire name matches: equal, or for "*.D" strictly below D.
    bool matches(const std::uint8_t* wire, std::size_t size) const;

private:
    friend bool add_binding(std::shared_ptr<binding>*, const std::string&, server::handler);
    bool wildcard_ = false;
    // The canonical wire form of the name, or of D for "*.D".
    std::vector<std::uint8_t> wire_;
};

// (Re)opens the server on port: UDP and TCP on IPv4 and IPv6. True when the IPv4 TCP listener and the
// IPv4 UDP socket both work; whatever opened serves either way.
bool setup(std::uint16_t port);
// What the last setup serves, for the ready line: "port 53 on every interface (DNS)", the sockets it
// serves on and why the others do not, or "no DNS server (...)".
std::string description(std::uint16_t port);
// Closes the listeners and every connection; bindings stay.
void teardown();
// Registers handler for every class-IN query of the name (absolute; "*.D" for the names below D;
// empty for every name). A name that does not parse registers nothing and gives false. With out,
// the binding lives until the caller lets go of it; without, for the life of the process.
bool add_binding(std::shared_ptr<binding>* out, const std::string& name, server::handler handler);
// Hands the query to the matching bindings in registration order until one has answered; true when
// any binding matched.
bool dispatch(const rivlet::smart_ref<message>& m);
// Drops the replies kept for reuse: a handler's answers changed.
void forget_replies();
// The replies kept for reuse now (at most max_reused_replies).
std::size_t reused_reply_count();

// The TCP bounds in force (for tests: smaller ones).
void set_tcp_bounds(std::size_t max_connections, std::uint32_t idle_timeout_ms);
// The TCP connections open now.
std::size_t tcp_connection_count();

} // namespace server

// One transport end: the UDP socket of one address family, or one TCP connection.
class connection : public rivlet::object {
public:
    connection();
    ~connection() override;

    // Reads framed queries from the stream and answers each in order.
    virtual void start_tcp_recv(const rivlet::smart_ref<rivlet::source>& stream);
    // Takes the bound, non-blocking datagram socket and answers what arrives on it.
    virtual void start_udp_recv(int socket);

    // Parses the message, dispatches it and writes the reply into its reply wire: 0 when a reply is
    // ready, -1 when nothing is to be sent.
    int process(const rivlet::smart_ref<message>& m, bool over_tcp);
    // Ends the connection: no handler of it runs afterwards.
    void close();
    bool is_closed() const { return closed_; }

    // Milliseconds of the run-loop clock when a TCP connection last received.
    std::int64_t last_activity = 0;
    // A TCP connection's peer key (rivlet::ip::peer_key): whose connections count together. Set
    // before start_tcp_recv, fixed from then on.
    std::string peer_key;
    // True while a TCP connection has part of a query or reply bytes under way.
    bool is_busy() const;

private:
    struct udp_state;

    void read_tcp();
    void tcp_received(rivlet::status status, const unsigned char* data, unsigned long long length);
    // Answers the whole queries in the input until the unsent replies pass their bound.
    void answer_queued();
    void answer_tcp(const std::uint8_t* query, std::uint16_t size);
    void udp_ready();
    void shut();
    // A TCP connection's place in the table (dns_tcp.cpp): among every connection and among its
    // peer's, each list in the order the connections last received. Null peer_connections_: none.
    void enter_tcp_table();
    void leave_tcp_table();
    void move_to_back_of_tcp_table();
    std::list<rivlet::smart_ref<connection>>::iterator among_all_;
    std::list<connection*>* peer_connections_ = nullptr;
    std::list<connection*>::iterator among_peer_;

    rivlet::smart_ref<rivlet::source> stream_;
    rivlet::smart_ref<message> tcp_message_;
    std::vector<std::uint8_t> tcp_input_;
    std::vector<std::uint8_t> framed_;
    bool reading_ = false;

    int udp_socket_ = -1;
    int udp_watch_ = -1;
    void* udp_event_ = nullptr;
    std::unique_ptr<udp_state> udp_;

    bool closed_ = false;
};

// Drops every connection (UDP sockets and TCP connections).
void clear_connections();

// Presentation text of an rdata field for logging; "???" when it cannot be made.
std::string rdf_to_string(const ldns_rdf* rdf);
// The mnemonic of a type for logging, or its number.
std::string rr_type_to_string(unsigned type);

} // namespace dns
