// The printer's DNS-SD TXT record (RFC 6763): the entries AirPrint clients read, written by our own
// code in the form the DNS-SD library's TXTRecordSetValue gives, so it exists without that library.
#include "printer.h"

#include <cstring>

namespace airprint {

namespace {
// One entry's length travels in one byte.
constexpr std::size_t max_entry = 255;
// "note=" leaves this much of an entry for the location.
constexpr std::size_t max_note = max_entry - 5;
} // namespace

bool txt_record_builder::add(const std::string& key, const std::string& value) {
    const std::size_t entry = key.size() + 1 + value.size();
    if (entry > max_entry || length_ + 1 + entry > capacity_)
        return false;
    std::uint8_t* out = buffer_ + length_;
    *out++ = static_cast<std::uint8_t>(entry);
    std::memcpy(out, key.data(), key.size());
    out += key.size();
    *out++ = '=';
    std::memcpy(out, value.data(), value.size());
    length_ += 1 + entry;
    return true;
}

void printer::setup_txt_record() {
    setup_txt_record(find_service().get());
}

void printer::setup_txt_record(const tavrel::printer* row) {
    txt_length_ = 0;
    if (row == nullptr)
        return;
    txt_record_builder record(txt_record_.data(), txt_record_.size());
    record.add("txtvers", "1");
    record.add("qtotal", "1");
    record.add("priority", "0");
    record.add("Color", row->bpp > 8 ? "T" : "F");
    record.add("Duplex", row->duplex ? "T" : "F");
    record.add("Copies", "T");
    // The spelling of printer-uuid: clients match the two.
    record.add("UUID", uuid_text(*row));
    record.add("qp", "N");
    if (row->secure)
        record.add("air", "username,password");
    record.add("URF", row->duplex ? "W8,DM3,SRGB24,CP255,RS300-600" : "W8,SRGB24,CP255,RS300-600");
    record.add("pdl", format_list_);
    record.add("rp", resource_path_.substr(1));
    // The port also speaks TLS: clients may take the printer's ipps URI.
    record.add("TLS", "1.2");
    if (!row->location.empty())
        record.add("note", utf8_prefix(row->location, max_note));
    txt_length_ = record.length();
}

} // namespace airprint
