// The static attribute set shared by printers and jobs, and the copy of its requested part into an
// answer.
#include "object.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"

#include <cups/array.h>

#include <cstring>

namespace airprint {

// The static set is owned here; an answer copied from it with IPP_TAG_COPY points into it and must
// be encoded before this runs.
object::~object() {
    ippDelete(attributes);
}

namespace {

// Attributes answered only to a request that names them (PWG 5100.7): media-col-database alone is
// tens of kilobytes, which "all" would send with every query.
constexpr const char* named_only[] = {"media-col-database"};

// A null array names nothing here; the lookup uses the array's own comparison, strcmp order for
// the sets the requests build.
bool names(cups_array_t* requested, const char* name) {
    return requested != nullptr && cupsArrayFind(requested, const_cast<char*>(name)) != nullptr;
}

} // namespace

// A named-only attribute ignores null and "all": with requested null, "media-col-database" gives
// false while "printer-name" gives true.
bool object::is_requested(cups_array_t* requested, const char* name) {
    for (const char* each : named_only)
        if (std::strcmp(each, name) == 0)
            return names(requested, name);
    return requested == nullptr || names(requested, "all") || names(requested, name);
}

void object::copy_attributes(ipp_t* destination, cups_array_t* requested, int flag,
                             const std::vector<attribute_override>& overrides) const {
    // With no static set nothing is copied, and destination is left as it was.
    if (attributes == nullptr || destination == nullptr)
        return;
    for (ipp_attribute_t* attribute = ippFirstAttribute(attributes); attribute != nullptr;
         attribute = ippNextAttribute(attributes)) {
        const char* name = ippGetName(attribute);
        if (name == nullptr || !is_requested(requested, name))
            continue;
        const ipp_tag_t group = ippGetGroupTag(attribute);
        const attribute_override* replaced = nullptr;
        // The loop does not stop at a match, so when a name appears twice in overrides the last
        // entry wins.
        for (const attribute_override& entry : overrides)
            if (std::strcmp(entry.first, name) == 0)
                replaced = &entry;
        // The override is written as a URI in the source attribute's group, whatever the copied
        // attribute's own value tag was.
        if (replaced != nullptr)
            ippAddString(destination, group, IPP_TAG_URI, name, nullptr, replaced->second.c_str());
        else
            copy_attribute(destination, attribute, group, flag);
    }
}

ipp_attribute_t* object::copy_attribute(ipp_t* destination, ipp_attribute_t* attribute, ipp_tag_t group,
                                        int flag) {
    ipp_attribute_t* copy = ippCopyAttribute(destination, attribute, flag);
    // The copy's group is forced to the source attribute's group when the two differ.
    if (copy != nullptr && ippGetGroupTag(copy) != group)
        ippSetGroupTag(destination, &copy, group);
    return copy;
}

void object::printAttributes(const char* caption, ipp_t* message) {
    // The walk is skipped entirely unless debug logging is on.
    if (rivlet::get_log_level() < rivlet::log::debug || message == nullptr)
        return;
    RV_LOG(rivlet::log::debug, "%s:", caption);
    ipp_tag_t group = IPP_TAG_ZERO;
    for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
         attribute = ippNextAttribute(message)) {
        const ipp_tag_t current = ippGetGroupTag(attribute);
        // A run of attributes in one group prints its tag once; a separator's zero tag is skipped
        // and does not reset the current group.
        if (current == group || current == IPP_TAG_ZERO)
            continue;
        group = current;
        RV_LOG(rivlet::log::debug, "  %s", ippTagString(group));
    }
}

std::string utf8_prefix(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // Example: "aé" is 61 C3 A9 and limit 2 gives 2; text[2] is A9, a continuation byte, so end
    // steps back to 1 and "a" is returned.
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the sequence the limit falls into.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string name_value(const std::string& text, std::size_t limit) {
    static const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    std::string value;
    // Appending stops once value grows past limit, so a long text is walked only as far as needed;
    // utf8_prefix then trims the overshoot.
    for (std::size_t at = 0; at < text.size() && value.size() <= limit;) {
        const rivlet::utf8_character next = rivlet::utf8_at(text, at);
        // A zero length marks a byte that starts no valid sequence: that one byte is skipped and
        // three replacement bytes are added.
        if (next.length == 0 || rivlet::is_control_character(next.code)) {
            value += replacement;
            at += next.length == 0 ? 1 : next.length;
            continue;
        }
        value.append(text, at, next.length);
        at += next.length;
    }
    return utf8_prefix(value, limit);
}

namespace wire {

namespace {

void append_u16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

} // namespace

// The layout is the tag byte, the name length high byte first, the name, the value length, then
// the value.
void append_value(std::string& out, ipp_tag_t tag, std::string_view name, std::string_view value) {
    out.push_back(static_cast<char>(tag));
    append_u16(out, name.size());
    out += name;
    append_u16(out, value.size());
    out += value;
}

void append_integer(std::string& out, ipp_tag_t tag, std::string_view name, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    const char bytes[4] = {static_cast<char>(bits >> 24), static_cast<char>((bits >> 16) & 0xff),
                           static_cast<char>((bits >> 8) & 0xff), static_cast<char>(bits & 0xff)};
    // Example: tag 0x21, name "copies" and value 1 give 21 00 06 "copies" 00 04 00 00 00 01; a
    // negative value goes out in two's complement.
    append_value(out, tag, name, std::string_view(bytes, sizeof bytes));
}

} // namespace wire

} // namespace airprint
