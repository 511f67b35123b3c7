// The DNS server: its datagram sockets (each query answered from the address it was sent to), setup
// and teardown of every socket, the reading of a query, the walk over the bindings, the replies the
// server makes itself (errors, refusals, truncation) and those kept for reuse. TCP is dns_tcp.cpp's,
// the writing of a reply dns_reply.cpp's.
#include "dns.h"
#include "dns_internal.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>

namespace dns {

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

using internal::header_size;
using internal::max_tcp_message;
using internal::supported_edns_version;

// The extended rcode for an EDNS version this server does not speak.
constexpr unsigned badvers = 16;
// The socket buffers asked for each datagram socket (the system doubles the figure for its own
// bookkeeping).
constexpr int udp_socket_buffer = 1024 * 1024;
// Datagrams taken per system call, and batches per wake-up before other sources get a turn.
constexpr unsigned udp_batch = 32;
constexpr int udp_batches_per_wakeup = 8;

struct binding_entry {
    server::binding* raw;
    std::weak_ptr<server::binding> weak;
};

struct server_state {
    // The connection of each datagram socket.
    std::vector<smart_ref<connection>> udp_connections;
    std::vector<binding_entry> bindings;
    // Bindings registered without an owner.
    std::vector<std::shared_ptr<server::binding>> kept;
    // Walks of the bindings under way; removals meanwhile leave holes swept afterwards.
    int walking = 0;
    bool holes = false;
    // Replies for reuse, by the transport (one byte) and the query's bytes after its id with the
    // question's name in lower case: a resolver that asks in random letter case (DNS 0x20) finds the
    // reply of any other case, and gets its own case written back where the reply repeats the name.
    // A new reply is on probation; one reused is protected. Room is made on probation first, so that
    // names asked once (a flood of new names) push out only each other, not the replies in use.
    struct reusable {
        std::int64_t until;
        std::vector<std::uint8_t> wire; // after the id
        // Where the reply repeats the question's name as asked: offsets into wire and the length of
        // the name's leading bytes written there.
        std::vector<std::pair<std::uint16_t, std::uint8_t>> asked_name;
        bool kept_protected = false;
        std::list<const std::string*>::iterator use;
    };
    std::unordered_map<std::string, reusable> replies;
    // The keys of the replies in each part, the one used last first (they point into the map, whose
    // keys stay put).
    std::list<const std::string*> probation;
    std::list<const std::string*> kept_protected;
    std::size_t reply_bytes = 0;
    // The key of the query being answered, built once per query into room kept between queries.
    std::string key;
    // What each of the four sockets met at the last setup ("UDP/IPv4" ...): 0, or its bind's errno.
    std::vector<std::pair<std::string, int>> doors;
};

server_state& state() {
    // Lives for the process: handlers may still run while static objects are destroyed.
    static server_state* s = new server_state;
    return *s;
}

void remove_binding(rivlet::cookie* gone) {
    server_state& s = state();
    // The replies of the binding's handler must not outlive it.
    server::forget_replies();
    for (binding_entry& entry : s.bindings) {
        if (entry.raw != gone)
            continue;
        if (s.walking > 0) {
            entry.raw = nullptr;
            s.holes = true;
        } else {
            s.bindings.erase(s.bindings.begin() + (&entry - s.bindings.data()));
        }
        return;
    }
}

// The end of the question's name in a query (its zero byte included), or 0 when the name is not
// there whole and uncompressed.
std::size_t question_name_end(const std::uint8_t* query, std::size_t size) {
    for (std::size_t at = header_size; at < size && at < header_size + LDNS_MAX_DOMAINLEN;) {
        const std::uint8_t length = query[at];
        if (length == 0)
            return at + 1;
        if ((length & 0xC0) != 0)
            return 0;
        at += 1 + static_cast<std::size_t>(length);
    }
    return 0;
}

// The size a UDP reply to the query may have.
std::size_t udp_limit(const message& m) {
    if (!m.edns)
        return classic_udp_size;
    return std::min<std::size_t>(std::max<std::size_t>(m.edns_udp_size, classic_udp_size), max_edns_udp_size);
}

// Steps over the name at offset at (its labels, or up to a pointer, which ends it where it stands);
// the offset behind it, or 0 when it is not there whole.
std::size_t skip_name(const std::uint8_t* wire, std::size_t size, std::size_t at) {
    for (std::size_t length = 0; at < size && length <= LDNS_MAX_DOMAINLEN;) {
        const std::uint8_t label = wire[at];
        if (label == 0)
            return at + 1;
        if ((label & 0xC0) == 0xC0)
            return at + 2 <= size ? at + 2 : 0;
        if ((label & 0xC0) != 0)
            return 0;
        length += 1u + label;
        at += 1u + label;
    }
    return 0;
}

std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

enum class query_reading { whole, format_error, malformed };

// Reads the query's header, its question and its OPT record into the message: a packet with the
// header, the question and the EDNS fields, and the message's own account of them. Every other record
// is stepped over without being parsed, names included, so the work is one look at each byte whatever
// the query holds. Malformed: not a query at all, answered with nothing.
query_reading read_query(message& m, std::size_t size) {
    const std::uint8_t* wire = m.bytes.data();
    if (size < header_size)
        return query_reading::malformed;
    ldns_pkt* query = ldns_pkt_new();
    if (query == nullptr)
        return query_reading::malformed;
    m.query = query;
    ldns_pkt_set_id(query, read16(wire));
    ldns_pkt_set_qr(query, (wire[2] & 0x80) != 0);
    ldns_pkt_set_opcode(query, static_cast<ldns_pkt_opcode>((wire[2] >> 3) & 0x0F));
    ldns_pkt_set_aa(query, (wire[2] & 0x04) != 0);
    ldns_pkt_set_tc(query, (wire[2] & 0x02) != 0);
    ldns_pkt_set_rd(query, (wire[2] & 0x01) != 0);
    ldns_pkt_set_ra(query, (wire[3] & 0x80) != 0);
    ldns_pkt_set_ad(query, (wire[3] & 0x20) != 0);
    ldns_pkt_set_cd(query, (wire[3] & 0x10) != 0);
    ldns_pkt_set_rcode(query, wire[3] & 0x0F);
    const std::size_t questions = read16(wire + 4);
    std::size_t at = header_size;
    if (questions == 1) {
        // The first name of a message has nothing before it to point at.
        const std::size_t name_end = question_name_end(wire, size);
        if (name_end == 0 || name_end + 4 > size)
            return query_reading::malformed;
        ldns_rr* question = ldns_rr_new();
        ldns_rdf* owner =
            ldns_dname_new_frm_data(static_cast<std::uint16_t>(name_end - header_size), wire + header_size);
        if (question == nullptr || owner == nullptr) {
            if (question != nullptr)
                ldns_rr_free(question);
            if (owner != nullptr)
                ldns_rdf_deep_free(owner);
            return query_reading::malformed;
        }
        ldns_rr_set_owner(question, owner);
        ldns_rr_set_question(question, true);
        ldns_rr_set_type(question, static_cast<ldns_rr_type>(read16(wire + name_end)));
        ldns_rr_set_class(question, static_cast<ldns_rr_class>(read16(wire + name_end + 2)));
        if (!ldns_pkt_push_rr(query, LDNS_SECTION_QUESTION, question)) {
            ldns_rr_free(question);
            return query_reading::malformed;
        }
        at = name_end + 4;
        m.question_end = at;
    } else {
        for (std::size_t i = 0; i < questions; ++i) {
            at = skip_name(wire, size, at);
            if (at == 0 || at + 4 > size)
                return query_reading::malformed;
            at += 4;
        }
    }
    query_reading reading = questions == 1 ? query_reading::whole : query_reading::format_error;
    const std::size_t answers = read16(wire + 6);
    const std::size_t authorities = read16(wire + 8);
    const std::size_t records = answers + authorities + read16(wire + 10);
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t owner = at;
        at = skip_name(wire, size, at);
        if (at == 0 || at + 10 > size)
            return query_reading::malformed;
        const std::uint16_t type = read16(wire + at);
        const std::size_t data = read16(wire + at + 8);
        if (at + 10 + data > size)
            return query_reading::malformed;
        if (i >= answers + authorities && type == LDNS_RR_TYPE_OPT) {
            // RFC 6891 6.1.1: one OPT record at most, owned by the root.
            if (m.edns || at != owner + 1)
                reading = query_reading::format_error;
            m.edns = true;
            m.edns_udp_size = read16(wire + at + 2);
            ldns_pkt_set_edns_udp_size(query, m.edns_udp_size);
            ldns_pkt_set_edns_extended_rcode(query, wire[at + 4]);
            ldns_pkt_set_edns_version(query, wire[at + 5]);
            ldns_pkt_set_edns_do(query, (wire[at + 6] & 0x80) != 0);
        }
        at += 10 + data;
    }
    return reading;
}

// Room for the one control message a query carries: its local address.
constexpr std::size_t control_room =
    std::max(CMSG_SPACE(sizeof(in_pktinfo)), CMSG_SPACE(sizeof(in6_pktinfo)));

// A query arrived on an IPv4 or IPv6 datagram socket: the peer, the bytes, and where it was sent.
struct udp_slot {
    sockaddr_storage from{};
    alignas(cmsghdr) char control[control_room];
    alignas(cmsghdr) char reply_control[control_room];
    iovec in{};
    iovec out{};
    std::uint8_t data[max_udp_query];
};

// The peer's port; 0 for an address of another family.
std::uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// Puts into reply_control the local address the query was sent to, so that the reply leaves from it;
// the control length, 0 when the query carried none.
std::size_t source_of_reply(const msghdr& received, udp_slot& slot) {
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&received)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&received), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo asked{};
            std::memcpy(&asked, CMSG_DATA(c), sizeof asked);
            in_pktinfo info{};
            // The kernel's choice of a local address for the packet: its destination when that is one
            // of ours, a suitable address for a broadcast.
            info.ipi_spec_dst = asked.ipi_spec_dst;
            std::memset(&slot.reply_control, 0, sizeof slot.reply_control);
            auto* out = reinterpret_cast<cmsghdr*>(slot.reply_control);
            out->cmsg_level = IPPROTO_IP;
            out->cmsg_type = IP_PKTINFO;
            out->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(out), &info, sizeof info);
            return CMSG_SPACE(sizeof info);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // A multicast destination is no source: let the system choose.
            if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr))
                info.ipi6_addr = in6addr_any;
            std::memset(&slot.reply_control, 0, sizeof slot.reply_control);
            auto* out = reinterpret_cast<cmsghdr*>(slot.reply_control);
            out->cmsg_level = IPPROTO_IPV6;
            out->cmsg_type = IPV6_PKTINFO;
            out->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(out), &info, sizeof info);
            return CMSG_SPACE(sizeof info);
        }
    }
    return 0;
}

// A datagram socket bound to the family's any-address and port that reports each query's
// destination; -1, with the reason logged, when it cannot be made or bound.
int open_udp_socket(int family, std::uint16_t port) {
    const char* name = family == AF_INET ? "IPv4" : "IPv6";
    const int s = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        RV_LOG(rivlet::log::error, "unable to create %s socket", name);
        return -1;
    }
    const int on = 1;
    sockaddr_storage local{};
    socklen_t length = 0;
    bool ready = true;
    if (family == AF_INET) {
        ready = ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else {
        // The IPv4 socket of the same port must coexist with this one.
        ready = ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    }
    // Room for the queries of a burst while a batch is answered, as other servers keep: the system's
    // default holds a few hundred datagrams, and past them every client's queries are dropped alike.
    // Beyond the system's ceiling only a privileged process may go; others get what the ceiling allows.
    for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(s, SOL_SOCKET, forced, &udp_socket_buffer, sizeof udp_socket_buffer) != 0)
            ::setsockopt(s, SOL_SOCKET, plain, &udp_socket_buffer, sizeof udp_socket_buffer);
    if (!ready || ::bind(s, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        const int error = ready ? errno : EINVAL;
        if (error != EADDRINUSE)
            RV_LOG(rivlet::log::error, "bind() failed: %d", error);
        RV_LOG(rivlet::log::error, "unable to bind %s sock to port %d...dns over udp/%d is disabled", name,
               static_cast<int>(port), family == AF_INET ? 4 : 6);
        ::close(s);
        errno = error;
        return -1;
    }
    return s;
}

const char* door_name(int family, bool tcp) {
    if (tcp)
        return family == AF_INET ? "TCP/IPv4" : "TCP/IPv6";
    return family == AF_INET ? "UDP/IPv4" : "UDP/IPv6";
}

// The IPv4 or IPv6 TCP listener on port; null when it cannot be made.
smart_ref<rivlet::ip::tcp::acceptor> open_listener(int family, std::uint16_t port) {
    const smart_ref<rivlet::ip::endpoint> local = make_ref<rivlet::ip::endpoint>(family, port);
    sockaddr_storage address{};
    const std::size_t length = local->to_sockaddr(address);
    // Another program's port is told in plain words, not as the listener's bind error.
    int error = rivlet::bind_error(reinterpret_cast<const sockaddr*>(&address), length, SOCK_STREAM);
    if (error != EADDRINUSE) {
        const auto listener = make_ref<rivlet::ip::tcp::acceptor>(local, family);
        if (listener->is_open()) {
            state().doors.emplace_back(door_name(family, true), 0);
            return listener;
        }
        listener->close();
        if (error == 0)
            error = EINVAL;
    }
    state().doors.emplace_back(door_name(family, true), error);
    RV_LOG(rivlet::log::error, "unable to create dns listening socket%s...dns over tcp%s is disabled",
           family == AF_INET ? "" : " (IPv6)", family == AF_INET ? "" : "/6");
    return nullptr;
}

bool open_udp(int family, std::uint16_t port) {
    const int s = open_udp_socket(family, port);
    state().doors.emplace_back(door_name(family, false), s < 0 ? errno : 0);
    if (s < 0)
        return false;
    const smart_ref<connection> made = make_ref<connection>();
    state().udp_connections.push_back(made);
    made->start_udp_recv(s);
    return !made->is_closed();
}

// The key of a query for reuse: the transport, then the bytes after the id with the question's name in
// lower case (label lengths are below 64, so only letters change).
void reuse_key(std::string& key, const std::uint8_t* query, std::size_t size, bool over_tcp) {
    key.clear();
    key.push_back(over_tcp ? 't' : 'u');
    key.append(reinterpret_cast<const char*>(query) + 2, size - 2);
    const std::size_t end = question_name_end(query, size);
    for (std::size_t i = header_size; i < end; ++i)
        if (query[i] >= 'A' && query[i] <= 'Z')
            key[i - 1] = static_cast<char>(query[i] + 32);
}

// The bytes a kept reply counts against the bound: its wire and where it repeats the name.
std::size_t kept_bytes(const server_state::reusable& kept) {
    return kept.wire.size() + kept.asked_name.size() * sizeof kept.asked_name[0];
}

void drop_reply(server_state& s, std::unordered_map<std::string, server_state::reusable>::iterator gone) {
    s.reply_bytes -= kept_bytes(gone->second);
    (gone->second.kept_protected ? s.kept_protected : s.probation).erase(gone->second.use);
    s.replies.erase(gone);
}

// Look-up: the reply kept for the key, still valid, into the message's reply wire with the query's
// id and the question's name as asked. False when there is none.
bool reuse_reply(const std::string& key, message& m) {
    server_state& s = state();
    if (s.replies.empty())
        return false;
    const auto found = s.replies.find(key);
    if (found == s.replies.end())
        return false;
    server_state::reusable& kept = found->second;
    if (rivlet::runloop::clock() >= kept.until) {
        drop_reply(s, found);
        return false;
    }
    if (kept.kept_protected) {
        s.kept_protected.splice(s.kept_protected.begin(), s.kept_protected, kept.use);
    } else {
        // Used again: protected from now on; the protected one used least recently goes back on
        // probation when there are too many.
        s.kept_protected.splice(s.kept_protected.begin(), s.probation, kept.use);
        kept.kept_protected = true;
        if (s.kept_protected.size() > max_protected_replies) {
            const std::string* demoted = s.kept_protected.back();
            s.probation.splice(s.probation.begin(), s.kept_protected, std::prev(s.kept_protected.end()));
            server_state::reusable& back = s.replies.find(*demoted)->second;
            back.kept_protected = false;
            back.use = s.probation.begin();
        }
    }
    m.reply_wire.resize(2 + kept.wire.size());
    m.reply_wire[0] = m.bytes[0];
    m.reply_wire[1] = m.bytes[1];
    std::copy(kept.wire.begin(), kept.wire.end(), m.reply_wire.begin() + 2);
    for (const auto& [offset, length] : kept.asked_name)
        std::memcpy(m.reply_wire.data() + 2 + offset, m.bytes.data() + header_size, length);
    return true;
}

// Answers with no record: the question (when the query asked one) and rcode.
void answer_empty(message& m, unsigned rcode) {
    reply_writer empty(m);
    empty.set_rcode(rcode);
    empty.finish();
}

// Build: reads the query's size bytes and has the bindings answer it, or answers itself what no
// binding may (another opcode, not one question, another EDNS version, a transfer) and what none
// answered. False when the query cannot be read.
bool build_reply(const smart_ref<message>& m, std::size_t size, bool over_tcp) {
    const query_reading reading = read_query(*m, size);
    if (reading == query_reading::malformed) {
        RV_LOG_LIMITED(rivlet::log::error, "ldns_wire2pkt failed");
        return false;
    }
    m->reply_limit = over_tcp ? max_tcp_message : udp_limit(*m);
    const ldns_pkt* query = m->query;
    if (ldns_pkt_get_opcode(query) != LDNS_PACKET_QUERY) {
        answer_empty(*m, LDNS_RCODE_NOTIMPL);
    } else if (reading == query_reading::format_error) {
        // RFC 9619: a query asks exactly one question.
        answer_empty(*m, LDNS_RCODE_FORMERR);
    } else if (m->edns && ldns_pkt_edns_version(query) != supported_edns_version) {
        // RFC 6891 section 6.1.3: BADVERS, its upper bits in the OPT record, which carries the
        // version this server speaks.
        answer_empty(*m, badvers);
    } else if (const ldns_rr_type type = ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(query), 0));
               type == LDNS_RR_TYPE_AXFR || type == LDNS_RR_TYPE_IXFR) {
        // No zone is offered for transfer: a refusal, not an empty transfer that looks like success.
        answer_empty(*m, LDNS_RCODE_REFUSED);
    } else {
        const bool matched = server::dispatch(m);
        if (m->reply == nullptr && m->reply_wire.empty())
            answer_empty(*m, matched ? LDNS_RCODE_NXDOMAIN : LDNS_RCODE_REFUSED);
    }
    return true;
}

// Fit: puts a handler's reply packet into the message's reply wire, as far as it fits. A reply cut
// short in its answers is sent so with TC: over UDP the client asks again over TCP; over TCP, where a
// message cannot be longer, the client still has every record that fits rather than none. False when
// there is no wire to send.
bool fit_reply(message& m) {
    bool truncated = false;
    if (m.reply != nullptr) {
        reply_writer writer(m, m.reply);
        const std::pair<ldns_pkt_section, const ldns_rr_list*> sections[] = {
            {LDNS_SECTION_ANSWER, ldns_pkt_answer(m.reply)},
            {LDNS_SECTION_AUTHORITY, ldns_pkt_authority(m.reply)},
            {LDNS_SECTION_ADDITIONAL, ldns_pkt_additional(m.reply)}};
        for (const auto& [section, records] : sections)
            for (std::size_t i = 0; i < ldns_rr_list_rr_count(records) && writer.is_open(section); ++i)
                writer.add(section, ldns_rr_list_rr(records, i));
        writer.finish();
        truncated = writer.truncated();
    } else if (m.reply_wire.size() < header_size) {
        RV_LOG_LIMITED(rivlet::log::error, "ldns_pkt2wire failed");
        return false;
    } else {
        truncated = (m.reply_wire[2] & 0x02) != 0 || m.reply_wire.size() > m.reply_limit;
    }
    const std::uint8_t* wire = m.reply_wire.data();
    RV_LOG(rivlet::log::debug, "response code = %d, response length = %d, answers = %d, additionals = %d",
           wire[3] & 0x0F, static_cast<int>(m.reply_wire.size()), read16(wire + 6), read16(wire + 10));
    if (!truncated)
        return true;
    RV_LOG(rivlet::log::debug, "message too big...truncating");
    if (m.reply_wire.size() > m.reply_limit) {
        // A wire a handler wrote past the limit itself: its header and the question alone.
        const unsigned rcode = m.reply_wire[3] & 0x0F;
        const bool authoritative = (m.reply_wire[2] & 0x04) != 0;
        reply_writer small(m);
        small.set_rcode(rcode);
        small.set_authoritative(authoritative);
        small.finish();
        m.reply_wire[2] |= 0x02;
    }
    return true;
}

// Walks the name at offset of a message, pointers followed: whether it is byte for byte the name
// asked (asked_size bytes in wire form), how many of its bytes stand at offset itself (up to a pointer,
// or the whole name) and where the message goes on after it. False when the name is malformed.
bool walk_name(const std::uint8_t* wire, std::size_t size, std::size_t offset, const std::uint8_t* asked,
               std::size_t asked_size, bool& same, std::size_t& inline_length, std::size_t& next) {
    same = true;
    inline_length = 0;
    next = 0;
    bool jumped = false;
    std::size_t compared = 0;
    for (int jumps = 0; jumps < 64 && offset < size;) {
        const std::uint8_t length = wire[offset];
        if ((length & 0xC0) == 0xC0) {
            if (offset + 1 >= size)
                return false;
            if (!jumped) {
                next = offset + 2;
                jumped = true;
            }
            offset = static_cast<std::size_t>(length & 0x3F) << 8 | wire[offset + 1];
            ++jumps;
            continue;
        }
        const std::size_t label = 1 + static_cast<std::size_t>(length);
        if ((length & 0xC0) != 0 || offset + label > size || compared + label > LDNS_MAX_DOMAINLEN + 1)
            return false;
        same = same && compared + label <= asked_size &&
               std::memcmp(wire + offset, asked + compared, label) == 0;
        compared += label;
        if (!jumped)
            inline_length += label;
        offset += label;
        if (length == 0) {
            if (!jumped)
                next = offset;
            same = same && compared == asked_size;
            return true;
        }
    }
    return false;
}

// Where reply repeats the name asked (question bytes name, as they were sent): the question and every
// record owned by that very name, each with the bytes written in place (up to a pointer). False when
// the reply does not parse or does not ask the same question.
bool find_asked_name(const std::vector<std::uint8_t>& reply, const std::uint8_t* asked,
                     std::size_t asked_size, std::vector<std::pair<std::uint16_t, std::uint8_t>>& spots) {
    spots.clear();
    const std::uint8_t* wire = reply.data();
    const std::size_t size = reply.size();
    if (size < header_size || (wire[4] << 8 | wire[5]) != 1)
        return false;
    bool same = false;
    std::size_t written = 0;
    std::size_t at = 0;
    if (!walk_name(wire, size, header_size, asked, asked_size, same, written, at) || !same ||
        written != asked_size)
        return false;
    spots.emplace_back(header_size, static_cast<std::uint8_t>(written));
    at += 4;
    const std::size_t records = static_cast<std::size_t>(wire[6] << 8 | wire[7]) + (wire[8] << 8 | wire[9]) +
                                (wire[10] << 8 | wire[11]);
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t owner = at;
        if (!walk_name(wire, size, owner, asked, asked_size, same, written, at) || at + 10 > size)
            return false;
        if (same && written != 0)
            spots.emplace_back(static_cast<std::uint16_t>(owner), static_cast<std::uint8_t>(written));
        at += 10 + static_cast<std::size_t>(wire[at + 8] << 8 | wire[at + 9]);
    }
    return at == size;
}

// Remember: keeps the reply for reuse under the key when its handler allowed it, making room by
// dropping the replies used least recently, those on probation first.
void remember_reply(const std::string& key, const message& m) {
    if (m.reusable_until == 0 || m.reply_wire.size() < 2)
        return;
    if (m.reusable_until <= rivlet::runloop::clock() || m.reply_wire.size() - 2 > max_reused_reply_bytes)
        return;
    const std::size_t name_end = question_name_end(m.bytes.data(), m.bytes.size());
    std::vector<std::pair<std::uint16_t, std::uint8_t>> asked_name;
    // A reply whose names cannot be told apart is made anew each time.
    if (name_end == 0 ||
        !find_asked_name(m.reply_wire, m.bytes.data() + header_size, name_end - header_size, asked_name))
        return;
    for (auto& spot : asked_name)
        spot.first = static_cast<std::uint16_t>(spot.first - 2);
    server_state& s = state();
    auto [entry, added] = s.replies.try_emplace(key);
    server_state::reusable& kept = entry->second;
    if (added) {
        s.probation.push_front(&entry->first);
        kept.use = s.probation.begin();
    } else {
        s.reply_bytes -= kept_bytes(kept);
    }
    kept.until = m.reusable_until;
    kept.wire.assign(m.reply_wire.begin() + 2, m.reply_wire.end());
    kept.asked_name = std::move(asked_name);
    s.reply_bytes += kept_bytes(kept);
    while (s.replies.size() > max_reused_replies || s.reply_bytes > max_reused_reply_bytes) {
        std::list<const std::string*>& from = s.probation.empty() ? s.kept_protected : s.probation;
        drop_reply(s, s.replies.find(*from.back()));
    }
}

} // namespace

// message

message::message() = default;

message::~message() {
    if (query != nullptr)
        ldns_pkt_free(query);
    free_reply();
}

void message::free_reply() {
    if (reply != nullptr)
        ldns_pkt_free(reply);
    reply = nullptr;
}

smart_ref<rivlet::ip::endpoint> message::peer() const {
    if (!peer_ && peer_length_ != 0)
        peer_ = rivlet::ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer_address_));
    return peer_;
}

void message::set_peer(const sockaddr* address, socklen_t size) {
    peer_ = nullptr;
    peer_length_ = std::min<socklen_t>(size, sizeof peer_address_);
    std::memcpy(&peer_address_, address, peer_length_);
}

void message::reset() {
    if (query != nullptr)
        ldns_pkt_free(query);
    free_reply();
    query = nullptr;
    bytes.clear();
    length = 0;
    received = 0;
    reply_wire.clear();
    reusable_until = 0;
    edns = false;
    edns_udp_size = 0;
    question_end = 0;
    reply_limit = max_tcp_message;
    peer_length_ = 0;
    peer_ = nullptr;
}

// bindings

namespace server {

binding::binding() : rivlet::cookie(remove_binding) {}

binding::~binding() {
    if (name != nullptr)
        ldns_rdf_deep_free(name);
}

bool binding::matches(const std::uint8_t* wire, std::size_t size) const {
    if (name == nullptr)
        return true;
    if (!wildcard_)
        return size == wire_.size() && std::memcmp(wire, wire_.data(), size) == 0;
    if (size <= wire_.size())
        return false;
    const std::size_t offset = size - wire_.size();
    if (std::memcmp(wire + offset, wire_.data(), wire_.size()) != 0)
        return false;
    // The suffix must start at a label, not inside one.
    std::size_t at = 0;
    while (at < offset)
        at += 1 + static_cast<std::size_t>(wire[at]);
    return at == offset;
}

bool add_binding(std::shared_ptr<binding>* out, const std::string& name_text, server::handler handler) {
    // A new binding may answer what another answered before.
    forget_replies();
    if (out != nullptr)
        out->reset();
    auto made = std::make_shared<binding>();
    if (!name_text.empty()) {
        // Query names are absolute: a relative binding name could never match one.
        const std::string text = ldns_dname_str_absolute(name_text.c_str()) ? name_text : name_text + ".";
        ldns_rdf* parsed = ldns_dname_new_frm_str(text.c_str());
        if (parsed == nullptr) {
            RV_LOG(rivlet::log::error, "unable to parse the name '%s': no binding", name_text.c_str());
            return false;
        }
        ldns_dname2canonical(parsed);
        made->name = parsed;
        const std::uint8_t* wire = ldns_rdf_data(parsed);
        const std::size_t size = ldns_rdf_size(parsed);
        if (size >= 2 && wire[0] == 1 && wire[1] == '*') {
            made->wildcard_ = true;
            made->wire_.assign(wire + 2, wire + size);
        } else {
            made->wire_.assign(wire, wire + size);
        }
    }
    made->klass = LDNS_RR_CLASS_IN;
    made->type = LDNS_RR_TYPE_ANY;
    made->handler = std::move(handler);
    state().bindings.push_back({made.get(), made});
    if (out != nullptr)
        *out = std::move(made);
    else
        state().kept.push_back(std::move(made));
    return true;
}

void forget_replies() {
    server_state& s = state();
    s.replies.clear();
    s.probation.clear();
    s.kept_protected.clear();
    s.reply_bytes = 0;
}

std::size_t reused_reply_count() {
    return state().replies.size();
}

bool dispatch(const smart_ref<message>& m) {
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(m->query), 0);
    if (question == nullptr)
        return false;
    const ldns_rdf* owner = ldns_rr_owner(question);
    const std::size_t size = ldns_rdf_size(owner);
    std::uint8_t lowered[LDNS_MAX_DOMAINLEN + 1];
    if (size > sizeof lowered)
        return false;
    const std::uint8_t* wire = ldns_rdf_data(owner);
    // Length bytes are below 64, so lowering them changes nothing.
    for (std::size_t i = 0; i < size; ++i)
        lowered[i] = static_cast<std::uint8_t>(wire[i] >= 'A' && wire[i] <= 'Z' ? wire[i] + 32 : wire[i]);
    const unsigned type = ldns_rr_get_type(question);
    const unsigned klass = ldns_rr_get_class(question);
    RV_LOG(rivlet::log::debug, "type = %s, name = %s", rr_type_to_string(type).c_str(),
           rdf_to_string(owner).c_str());

    server_state& s = state();
    bool matched = false;
    ++s.walking;
    // Bindings added meanwhile wait for the next query.
    const std::size_t count = s.bindings.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (s.bindings[i].raw == nullptr)
            continue;
        const std::shared_ptr<binding> b = s.bindings[i].weak.lock();
        if (!b)
            continue;
        if ((b->klass != LDNS_RR_CLASS_ANY && b->klass != klass) ||
            (b->type != LDNS_RR_TYPE_ANY && b->type != type) || !b->matches(lowered, size))
            continue;
        matched = true;
        b->handler(m);
        if (m->reply != nullptr || !m->reply_wire.empty())
            break;
    }
    if (--s.walking == 0 && s.holes) {
        s.bindings.erase(std::remove_if(s.bindings.begin(), s.bindings.end(),
                                        [](const binding_entry& e) { return e.raw == nullptr; }),
                         s.bindings.end());
        s.holes = false;
    }
    return matched;
}

bool setup(std::uint16_t port) {
    teardown();
    RV_LOG(rivlet::log::debug, "port = %d", static_cast<int>(port));
    server_state& s = state();
    s.doors.clear();
    const smart_ref<rivlet::ip::tcp::acceptor> tcp4 = open_listener(AF_INET, port);
    const smart_ref<rivlet::ip::tcp::acceptor> tcp6 = open_listener(AF_INET6, port);
    for (const auto& listener : {tcp4, tcp6}) {
        if (!listener)
            continue;
        internal::tcp_serve(listener);
    }
    const bool udp4 = open_udp(AF_INET, port);
    open_udp(AF_INET6, port);
    const bool taken = std::any_of(s.doors.begin(), s.doors.end(),
                                   [](const auto& door) { return door.second == EADDRINUSE; });
    if (taken)
        RV_LOG(rivlet::log::error, "port %d is in use by another program", static_cast<int>(port));
    return tcp4 && udp4;
}

std::string description(std::uint16_t port) {
    std::string serving;
    std::string others;
    bool all_taken = !state().doors.empty();
    for (const auto& [name, error] : state().doors) {
        all_taken = all_taken && error == EADDRINUSE;
        std::string& list = error == 0 ? serving : others;
        list += (list.empty() ? "" : ", ") + name;
        if (error != 0)
            list += error == EADDRINUSE ? " is in use by another program" : " could not be opened";
    }
    const std::string number = std::to_string(port);
    if (all_taken)
        return "no DNS server (port " + number + " is in use by another program)";
    if (serving.empty())
        return others.empty() ? "no DNS server" : "no DNS server (port " + number + ": " + others + ")";
    if (others.empty())
        return "port " + number + " on every interface (DNS)";
    return "port " + number + " over " + serving + " only (DNS; " + others + ")";
}

void teardown() {
    RV_LOG(rivlet::log::debug, "%s", "");
    internal::tcp_stop_listening();
    clear_connections();
}

} // namespace server

void clear_connections() {
    std::vector<smart_ref<connection>> dropped = std::move(state().udp_connections);
    state().udp_connections.clear();
    for (const smart_ref<connection>& c : dropped)
        c->close();
    internal::tcp_close_connections();
}

// connection

struct connection::udp_state {
    udp_slot slots[udp_batch];
    mmsghdr in[udp_batch]{};
    mmsghdr out[udp_batch]{};
    smart_ref<message> messages[udp_batch];
};

connection::connection() = default;

connection::~connection() {
    RV_LOG(rivlet::log::debug, "%s", "");
    shut();
}

void connection::close() {
    if (closed_)
        return;
    // The close observer may drop the list's reference while this runs.
    const smart_ref<connection> self(this);
    shut();
}

void connection::shut() {
    if (closed_)
        return;
    closed_ = true;
    if (stream_) {
        leave_tcp_table();
        const smart_ref<rivlet::source> stream = std::move(stream_);
        stream_ = nullptr;
        stream->close(true);
    }
    if (udp_event_ != nullptr) {
        // The run loop closes the watch later; the socket itself goes now, so the port is free at once.
        rivlet::runloop::instance()->cancel(udp_event_);
        udp_event_ = nullptr;
        udp_watch_ = -1;
    } else if (udp_watch_ >= 0) {
        ::close(udp_watch_);
        udp_watch_ = -1;
    }
    if (udp_socket_ >= 0) {
        ::close(udp_socket_);
        udp_socket_ = -1;
    }
}

void connection::start_udp_recv(int socket) {
    udp_socket_ = socket;
    udp_ = std::make_unique<udp_state>();
    for (unsigned i = 0; i < udp_batch; ++i) {
        udp_slot& slot = udp_->slots[i];
        slot.in.iov_base = slot.data;
        slot.in.iov_len = sizeof slot.data;
    }
    // The socket is watched through an epoll set of its own: the run loop closes the handle of a
    // source it ends only on a later turn, and the port must be free when setup runs again at once.
    udp_watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watched{};
    watched.events = EPOLLIN;
    if (udp_watch_ < 0 || ::epoll_ctl(udp_watch_, EPOLL_CTL_ADD, udp_socket_, &watched) != 0) {
        RV_LOG(rivlet::log::error, "unable to watch the dns socket: %d", errno);
        close();
        return;
    }
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    udp_event_ = loop->create_event(udp_watch_);
    if (udp_event_ == nullptr) {
        close();
        return;
    }
    loop->schedule(udp_event_, [this](void*) { udp_ready(); });
}

void connection::udp_ready() {
    const smart_ref<connection> self(this);
    epoll_event ready[1];
    (void)::epoll_wait(udp_watch_, ready, 1, 0);
    udp_state& u = *udp_;
    for (int round = 0; round < udp_batches_per_wakeup && !closed_; ++round) {
        for (unsigned i = 0; i < udp_batch; ++i) {
            udp_slot& slot = u.slots[i];
            msghdr& h = u.in[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &slot.from;
            h.msg_namelen = sizeof slot.from;
            h.msg_iov = &slot.in;
            h.msg_iovlen = 1;
            h.msg_control = slot.control;
            h.msg_controllen = sizeof slot.control;
            u.in[i].msg_len = 0;
        }
        const int count = ::recvmmsg(udp_socket_, u.in, udp_batch, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                RV_LOG_LIMITED(rivlet::log::error, "recvfrom() failed: %d", errno);
            return;
        }
        unsigned replies = 0;
        for (int i = 0; i < count && !closed_; ++i) {
            udp_slot& slot = u.slots[i];
            const msghdr& h = u.in[i].msg_hdr;
            const unsigned received = u.in[i].msg_len;
            if (received == 0 || (h.msg_flags & MSG_TRUNC) != 0)
                continue;
            // A reply to port 0 cannot arrive; such a sender is forged.
            if (port_of(slot.from) == 0) {
                RV_LOG(rivlet::log::debug, "dropped a datagram from port 0");
                continue;
            }
            smart_ref<message>& m = u.messages[i];
            if (!m || m->reference_count() != 1)
                m = make_ref<message>();
            else
                m->reset();
            m->bytes.assign(slot.data, slot.data + received);
            m->length = static_cast<std::uint16_t>(received);
            m->set_peer(reinterpret_cast<const sockaddr*>(&slot.from), h.msg_namelen);
            RV_LOG(rivlet::log::debug, "read %d bytes from %s", static_cast<int>(received),
                   m->peer() ? m->peer()->to_string().c_str() : "");
            if (process(m, false) != 0)
                continue;
            msghdr& o = u.out[replies].msg_hdr;
            o = msghdr{};
            slot.out.iov_base = m->reply_wire.data();
            slot.out.iov_len = m->reply_wire.size();
            o.msg_name = &slot.from;
            o.msg_namelen = h.msg_namelen;
            o.msg_iov = &slot.out;
            o.msg_iovlen = 1;
            const std::size_t control = source_of_reply(h, slot);
            if (control != 0) {
                o.msg_control = slot.reply_control;
                o.msg_controllen = control;
            }
            ++replies;
        }
        if (closed_)
            return;
        // Send errors are not reported: the client asks again.
        for (unsigned sent = 0; sent < replies;) {
            const int n = ::sendmmsg(udp_socket_, u.out + sent, replies - sent, MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                ++sent; // this one failed; the rest may still go
                continue;
            }
            sent += static_cast<unsigned>(n);
        }
        if (static_cast<unsigned>(count) < udp_batch)
            return;
    }
}

int connection::process(const smart_ref<message>& m, bool over_tcp) {
    const std::size_t size = std::min<std::size_t>(m->length, m->bytes.size());
    // Answering a response would let two servers answer each other for ever.
    if (size >= header_size && (m->bytes[2] & 0x80) != 0) {
        RV_LOG(rivlet::log::debug, "dropped a response");
        return -1;
    }
    std::string& key = state().key;
    key.clear();
    if (size >= header_size) {
        reuse_key(key, m->bytes.data(), size, over_tcp);
        if (reuse_reply(key, *m))
            return 0;
    }
    if (!build_reply(m, size, over_tcp) || !fit_reply(*m))
        return -1;
    if (!key.empty())
        remember_reply(key, *m);
    return 0;
}

std::string rdf_to_string(const ldns_rdf* rdf) {
    ldns_buffer* buffer = ldns_buffer_new(65535);
    if (buffer == nullptr) {
        RV_LOG(rivlet::log::error, "buffer");
        return "???";
    }
    std::string text = "???";
    if (ldns_rdf2buffer_str(buffer, rdf) != LDNS_STATUS_OK) {
        RV_LOG(rivlet::log::error, "err == LDNS_STATUS_OK");
    } else {
        char* result = ldns_buffer_export2str(buffer);
        if (result == nullptr) {
            RV_LOG(rivlet::log::error, "result");
        } else {
            text = result;
            std::free(result);
        }
    }
    ldns_buffer_free(buffer);
    return text;
}

std::string rr_type_to_string(unsigned type) {
    static const struct {
        unsigned type;
        const char* text;
    } names[] = {{1, "A"},     {2, "NS"},   {3, "MD"},     {4, "MF"},    {5, "CNAME"},
                 {6, "SOA"},   {7, "MB"},   {8, "MG"},     {12, "PTR"},  {16, "TXT"},
                 {28, "AAAA"}, {33, "SRV"}, {251, "IXFR"}, {252, "AXFR"}};
    for (const auto& entry : names)
        if (entry.type == type)
            return entry.text;
    return std::to_string(type);
}

} // namespace dns
