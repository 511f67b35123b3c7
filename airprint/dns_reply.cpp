// The reply writer of the DNS server: a reply written into wire form record by record within the size
// its transport takes, names compressed through a table of those written so far.
#include "dns.h"
#include "dns_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dns {

namespace {

using internal::header_size;
using internal::supported_edns_version;

// The last offset a compression pointer can name, and the size of an OPT record with no options.
constexpr std::size_t max_pointer_target = 0x3FFF;
constexpr std::size_t opt_record_size = 11;

std::uint8_t ascii_lower(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// Whether two labels (each its length byte first) are the same without regard to case.
bool same_label(const std::uint8_t* a, const std::uint8_t* b) {
    if (a[0] != b[0])
        return false;
    if (std::memcmp(a + 1, b + 1, a[0]) == 0)
        return true;
    for (std::size_t i = 1; i <= a[0]; ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The names written into the reply under way, one entry per label written out in full: a label and
// the offset of the name that follows it (0 for the root) find where that label was written, so a
// name is compressed with one look-up per label, however many names came before. Names compare
// without regard to case, as in DNS (the question written as asked is the ending of other names, so a
// reply kept for reuse stays the one built for each case of the question). Only offsets a pointer can
// reach are entered; the table is one for the process, emptied per reply by a stamp.
class name_table {
public:
    // Twice the labels a pointer can reach, each label taking two bytes at least; a power of two.
    static constexpr std::size_t slots = max_pointer_target + 1;

    void clear() {
        if (++stamp_ == 0) {
            std::fill(table_.begin(), table_.end(), slot{});
            stamp_ = 1;
        }
        added_.clear();
    }
    // Where the label (its length byte first) followed by the name at rest was written; 0 for nowhere.
    std::uint16_t find(const std::vector<std::uint8_t>& out, const std::uint8_t* label,
                       std::uint16_t rest) const {
        for (std::size_t at = hash(label, rest) & (slots - 1);; at = (at + 1) & (slots - 1)) {
            const slot& entry = table_[at];
            if (entry.stamp != stamp_)
                return 0;
            if (entry.rest == rest && same_label(out.data() + entry.offset, label))
                return entry.offset;
        }
    }
    void add(const std::vector<std::uint8_t>& out, std::uint16_t offset, std::uint16_t rest) {
        const std::uint8_t* label = out.data() + offset;
        std::size_t at = hash(label, rest) & (slots - 1);
        for (; table_[at].stamp == stamp_; at = (at + 1) & (slots - 1))
            if (table_[at].rest == rest && same_label(out.data() + table_[at].offset, label))
                return;
        table_[at] = {stamp_, offset, rest};
        added_.push_back(at);
    }
    std::size_t added() const { return added_.size(); }
    // Takes out the entries added since the count was added(), the last first: no entry added earlier
    // has its probe run through their slots.
    void undo(std::size_t count) {
        while (added_.size() > count) {
            table_[added_.back()] = slot{};
            added_.pop_back();
        }
    }

private:
    struct slot {
        std::uint32_t stamp = 0;
        std::uint16_t offset = 0;
        std::uint16_t rest = 0;
    };
    static std::uint32_t hash(const std::uint8_t* label, std::uint16_t rest) {
        std::uint32_t h = 2166136261u ^ rest;
        for (std::size_t i = 0; i <= label[0]; ++i)
            h = (h ^ ascii_lower(label[i])) * 16777619u;
        return h ^ (h >> 15);
    }

    std::vector<slot> table_ = std::vector<slot>(slots);
    std::uint32_t stamp_ = 1;
    std::vector<std::size_t> added_;
};

name_table& names() {
    static name_table* table = new name_table;
    return *table;
}

// Types whose names in the record data may be compressed (RFC 3597 section 4); other types' names are
// written whole, as peers that do not know the type must read them.
bool compresses_data(std::uint16_t type) {
    switch (type) {
    case LDNS_RR_TYPE_NS:
    case LDNS_RR_TYPE_MD:
    case LDNS_RR_TYPE_MF:
    case LDNS_RR_TYPE_CNAME:
    case LDNS_RR_TYPE_SOA:
    case LDNS_RR_TYPE_MB:
    case LDNS_RR_TYPE_MG:
    case LDNS_RR_TYPE_MR:
    case LDNS_RR_TYPE_PTR:
    case LDNS_RR_TYPE_MINFO:
    case LDNS_RR_TYPE_MX:
        return true;
    default:
        return false;
    }
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    append16(out, static_cast<std::uint16_t>(value >> 16));
    append16(out, static_cast<std::uint16_t>(value));
}

} // namespace

reply_writer::reply_writer(message& m)
    : m_(m), out_(m.reply_wire),
      limit_(m.reply_limit > (m.edns ? opt_record_size : 0) ? m.reply_limit - (m.edns ? opt_record_size : 0)
                                                            : 0) {
    names().clear();
    out_.assign(header_size, 0);
    if (m.bytes.size() >= header_size) {
        out_[0] = m.bytes[0];
        out_[1] = m.bytes[1];
        // Opcode, RD and CD as asked.
        out_[2] = static_cast<std::uint8_t>(m.bytes[2] & 0x79);
        out_[3] = static_cast<std::uint8_t>(m.bytes[3] & 0x10);
    }
    if (m.question_end > header_size && m.question_end <= m.bytes.size()) {
        const std::size_t name_end = m.question_end - 4;
        write_name(m.bytes.data() + header_size, name_end - header_size, false);
        out_.insert(out_.end(), m.bytes.begin() + static_cast<std::ptrdiff_t>(name_end),
                    m.bytes.begin() + static_cast<std::ptrdiff_t>(m.question_end));
        counts_[LDNS_SECTION_QUESTION] = 1;
    }
}

reply_writer::reply_writer(message& m, const ldns_pkt* reply)
    : m_(m), out_(m.reply_wire),
      limit_(m.reply_limit > (m.edns ? opt_record_size : 0) ? m.reply_limit - (m.edns ? opt_record_size : 0)
                                                            : 0) {
    names().clear();
    out_.assign(header_size, 0);
    if (m.bytes.size() >= 2) {
        out_[0] = m.bytes[0];
        out_[1] = m.bytes[1];
    }
    out_[2] =
        static_cast<std::uint8_t>((ldns_pkt_get_opcode(reply) & 0x0F) << 3 | (ldns_pkt_rd(reply) ? 0x01 : 0));
    out_[3] = static_cast<std::uint8_t>((ldns_pkt_ra(reply) ? 0x80 : 0) | (ldns_pkt_ad(reply) ? 0x20 : 0) |
                                        (ldns_pkt_cd(reply) ? 0x10 : 0));
    authoritative_ = ldns_pkt_aa(reply);
    rcode_ = static_cast<unsigned>(ldns_pkt_get_rcode(reply)) |
             static_cast<unsigned>(ldns_pkt_edns_extended_rcode(reply)) << 4;
    const ldns_rr_list* questions = ldns_pkt_question(reply);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
        const ldns_rr* question = ldns_rr_list_rr(questions, i);
        const ldns_rdf* owner = ldns_rr_owner(question);
        if (owner == nullptr || !write_name(ldns_rdf_data(owner), ldns_rdf_size(owner), true))
            continue;
        append16(out_, static_cast<std::uint16_t>(ldns_rr_get_type(question)));
        append16(out_, static_cast<std::uint16_t>(ldns_rr_get_class(question)));
        ++counts_[LDNS_SECTION_QUESTION];
    }
}

void reply_writer::set_authoritative(bool authoritative) {
    authoritative_ = authoritative;
}

void reply_writer::set_rcode(unsigned rcode) {
    rcode_ = rcode;
}

bool reply_writer::is_open(ldns_pkt_section section) const {
    return !closed_ && section >= section_;
}

std::uint16_t reply_writer::count(ldns_pkt_section section) const {
    return section >= LDNS_SECTION_QUESTION && section <= LDNS_SECTION_ADDITIONAL ? counts_[section] : 0;
}

bool reply_writer::start_section(ldns_pkt_section section) {
    if (section < LDNS_SECTION_ANSWER || section > LDNS_SECTION_ADDITIONAL || !is_open(section))
        return false;
    section_ = section;
    return true;
}

// Writes the name (its uncompressed wire form, size bytes): the labels in front of the longest ending
// already written, then a pointer to it; with compress false, every label. The labels written out
// become endings later names may point at. False for a name that is not well formed.
bool reply_writer::write_name(const std::uint8_t* name, std::size_t size, bool compress) {
    // Filled in place of the name before the last, which becomes the last once this one is written.
    written_name& next = written_[1 - last_written_];
    const written_name& last = written_[last_written_];
    std::size_t labels = 0;
    std::size_t at = 0;
    for (; at < size && name[at] != 0; at += 1u + name[at]) {
        if (name[at] > LDNS_MAX_LABELLEN || at + 1u + name[at] >= size || labels == max_labels)
            return false;
        next.starts[labels++] = static_cast<std::uint16_t>(at);
    }
    if (at + 1 != size || size > LDNS_MAX_DOMAINLEN)
        return false;
    name_table& table = names();
    std::size_t kept = labels;
    std::uint16_t rest = 0;
    if (compress) {
        // Most names end as the name written just before (the owner of every record of a set, the
        // names below the one asked): that ending is known without a look-up.
        for (std::size_t back = 1; back <= labels && back <= last.labels; ++back) {
            const std::uint8_t* label = name + next.starts[labels - back];
            const std::uint8_t* last_label = last.bytes + last.starts[last.labels - back];
            if (size - next.starts[labels - back] != last.size - last.starts[last.labels - back] ||
                !same_label(label, last_label))
                break;
            const std::uint16_t target = last.targets[last.labels - back];
            if (target == 0)
                break;
            rest = target;
            kept = labels - back;
            next.targets[kept] = rest;
        }
        // The rest from the root up, each label after the name that follows it.
        while (kept > 0) {
            const std::uint16_t found = table.find(out_, name + next.starts[kept - 1], rest);
            if (found == 0)
                break;
            rest = found;
            next.targets[--kept] = rest;
        }
    }
    const std::size_t first = out_.size();
    out_.insert(out_.end(), name, name + (kept < labels ? next.starts[kept] : size - 1));
    if (kept < labels) {
        append16(out_, static_cast<std::uint16_t>(0xC000 | rest));
    } else {
        out_.push_back(0);
        rest = 0;
    }
    // Entered from the last label written back to the first, each with the offset of what follows it.
    for (std::size_t i = kept; i-- > 0;) {
        const std::size_t offset = first + next.starts[i];
        next.targets[i] = offset <= max_pointer_target ? static_cast<std::uint16_t>(offset) : 0;
        if (next.targets[i] != 0)
            table.add(out_, next.targets[i], rest);
        rest = static_cast<std::uint16_t>(std::min<std::size_t>(offset, 0xFFFF));
    }
    std::memcpy(next.bytes, name, size);
    next.size = size;
    next.labels = labels;
    last_written_ = 1 - last_written_;
    return true;
}

bool reply_writer::add(ldns_pkt_section section, const ldns_rr* rr, const ldns_rdf* owner) {
    if (rr == nullptr || !start_section(section))
        return false;
    if (owner == nullptr)
        owner = ldns_rr_owner(rr);
    const std::size_t start = out_.size();
    name_table& table = names();
    const std::size_t entries = table.added();
    const auto undo = [&] {
        out_.resize(start);
        table.undo(entries);
        // The names remembered may lie in the bytes taken back.
        written_[0].size = written_[1].size = 0;
        written_[0].labels = written_[1].labels = 0;
        return false;
    };
    if (owner == nullptr || !write_name(ldns_rdf_data(owner), ldns_rdf_size(owner), true))
        return undo();
    const std::uint16_t type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    const std::uint16_t klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    const std::uint32_t ttl = ldns_rr_ttl(rr);
    // Type, class, TTL, and the data length once the data is written.
    const std::size_t fixed_at = out_.size();
    out_.resize(fixed_at + 10);
    put16(out_.data() + fixed_at, type);
    put16(out_.data() + fixed_at + 2, klass);
    put16(out_.data() + fixed_at + 4, static_cast<std::uint16_t>(ttl >> 16));
    put16(out_.data() + fixed_at + 6, static_cast<std::uint16_t>(ttl));
    const std::size_t length_at = fixed_at + 8;
    const bool compress = compresses_data(type);
    for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* field = ldns_rr_rdf(rr, i);
        if (ldns_rdf_get_type(field) == LDNS_RDF_TYPE_DNAME) {
            if (!write_name(ldns_rdf_data(field), ldns_rdf_size(field), compress))
                return undo();
        } else {
            out_.insert(out_.end(), ldns_rdf_data(field), ldns_rdf_data(field) + ldns_rdf_size(field));
        }
    }
    const std::size_t data = out_.size() - length_at - 2;
    if (data > 0xFFFF)
        return undo();
    if (out_.size() > limit_) {
        undo();
        // The rest of an answer would mislead without TC; additionals are a courtesy.
        if (section == LDNS_SECTION_ADDITIONAL) {
            section_ = after_sections;
        } else {
            truncated_ = true;
            closed_ = true;
        }
        return false;
    }
    put16(out_.data() + length_at, static_cast<std::uint16_t>(data));
    ++counts_[section];
    return true;
}

void reply_writer::finish() {
    if (finished_)
        return;
    finished_ = true;
    closed_ = true;
    out_[2] = static_cast<std::uint8_t>(0x80 | (out_[2] & 0x79) | (authoritative_ ? 0x04 : 0) |
                                        (truncated_ ? 0x02 : 0));
    out_[3] = static_cast<std::uint8_t>((out_[3] & 0xB0) | (rcode_ & 0x0F));
    std::uint16_t additional = counts_[LDNS_SECTION_ADDITIONAL];
    if (m_.edns) {
        // The OPT record: the root, the size this server takes, the upper rcode bits, version 0.
        out_.push_back(0);
        append16(out_, LDNS_RR_TYPE_OPT);
        append16(out_, max_edns_udp_size);
        append32(out_, static_cast<std::uint32_t>((rcode_ >> 4) & 0xFF) << 24 |
                           static_cast<std::uint32_t>(supported_edns_version) << 16);
        append16(out_, 0);
        ++additional;
    }
    put16(out_.data() + 4, counts_[LDNS_SECTION_QUESTION]);
    put16(out_.data() + 6, counts_[LDNS_SECTION_ANSWER]);
    put16(out_.data() + 8, counts_[LDNS_SECTION_AUTHORITY]);
    put16(out_.data() + 10, additional);
}

} // namespace dns
