// The base of the IPP server's printer and job objects: a ready-made static attribute set that
// answers are copied from, and the copy of the requested part of it into a response.
#pragma once

#include "Rivlet/RVObject.h"

#include <cups/ipp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace airprint {

// An attribute whose value is written afresh instead of being copied: its name and the value.
using attribute_override = std::pair<const char*, std::string>;

class object : public rivlet::object {
public:
    explicit object(std::uint64_t object_id) : id(object_id) {}
    ~object() override;

    // Builds the static set anew from the model row; false (logged) when it could not be made.
    virtual bool setup_attributes() = 0;
    // Adds the requested attributes to destination: the static ones in their order, then the
    // dynamic ones. requested is a libcups array of names (strcmp order); null asks for all.
    // client_host is the host the client reached us by (see printer::client_host); empty means the
    // computer name. URIs in the answer carry it.
    virtual void add_attributes(cups_array_t* requested, ipp_t* destination,
                                const std::string& client_host = std::string()) = 0;
    virtual void refresh() = 0;

    // Copies every requested attribute of the static set into destination, each in its own group.
    // With IPP_TAG_COPY as flag the copies point into this object's set: the destination must be
    // encoded before the next refresh. An attribute named in overrides gets that URI value instead.
    void copy_attributes(ipp_t* destination, cups_array_t* requested, int flag,
                         const std::vector<attribute_override>& overrides = {}) const;
    // Copies one attribute with ippCopyAttribute's semantics into group of destination.
    static ipp_attribute_t* copy_attribute(ipp_t* destination, ipp_attribute_t* attribute, ipp_tag_t group,
                                           int flag);
    // At debug level: the caption, then each group tag as it changes along message.
    static void printAttributes(const char* caption, ipp_t* message);

    // True when requested is null (everything), names "all" or names name; an attribute that is sent
    // only when named (media-col-database) only when requested names it.
    static bool is_requested(cups_array_t* requested, const char* name);

    ipp_t* attributes = nullptr; // the static set, owned
    std::uint64_t id = 0;        // the service oid (printer) or the job oid (job)
};

// The longest prefix of text of at most limit bytes that does not end inside a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t limit);
// text as an IPP name value of at most limit bytes: a control character or a byte that is no UTF-8
// becomes U+FFFD, so that a name stored before names were checked, or from another door, cannot make
// a client refuse the whole answer.
std::string name_value(const std::string& text, std::size_t limit);

// Attributes written as libcups writes them, for answers written straight into bytes: no message,
// no pooled strings. An empty name is a further value of the attribute before, or a collection's
// value.
namespace wire {
// Longer values are left to libcups, which refuses those that do not fit its buffer.
constexpr std::size_t max_value = 4096;
// The bytes of an IPP dateTime value.
constexpr std::size_t date_size = 11;

void append_value(std::string& out, ipp_tag_t tag, std::string_view name, std::string_view value);
void append_integer(std::string& out, ipp_tag_t tag, std::string_view name, std::int32_t value);
} // namespace wire

} // namespace airprint
