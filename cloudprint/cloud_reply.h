// Reading the JSON replies of the Cloud Print API without changing them: members that may be missing
// or of another type, arrays that may not be arrays, and the tag that ties a cloud printer to a
// local printer.
#pragma once

#include "Rivlet/RVJSON.h"

#include <string>
#include <vector>

namespace cloudprint::reply {

// The member name of an object; null when value is no object or lacks it.
inline rivlet::json::value* member(rivlet::json::value* value, const char* name) {
    if (value == nullptr)
        return nullptr;
    const rivlet::json::object_map* members = value->members();
    if (members == nullptr)
        return nullptr;
    const auto found = members->find(name);
    return found == members->end() ? nullptr : found->second.get();
}

// The string member name; empty when missing or not a string.
inline std::string text(rivlet::json::value* value, const char* name) {
    const rivlet::json::value* found = member(value, name);
    return found != nullptr && found->type() == rivlet::json::string_type ? found->as_string()
                                                                          : std::string();
}

// The elements of an array; none for any other value.
inline std::vector<rivlet::json::value*> elements(rivlet::json::value* value) {
    std::vector<rivlet::json::value*> result;
    if (value == nullptr || value->type() != rivlet::json::array_type)
        return result;
    for (std::size_t i = 0; i < value->size(); ++i)
        result.push_back(value->element(i).get());
    return result;
}

// The member "user" of the member "request": who the account is.
inline std::string user_of(rivlet::json::value* value) {
    return text(member(value, "request"), "user");
}

// The cloud printers of a list or info reply.
inline std::vector<rivlet::json::value*> printers_of(rivlet::json::value* value) {
    return elements(member(value, "printers"));
}

// The uuids a cloud printer's tags name, in order: only tags that begin with "id=" count.
inline std::vector<std::string> tagged_uuids(rivlet::json::value* cloud_printer) {
    static const std::string prefix = "id=";
    std::vector<std::string> uuids;
    for (rivlet::json::value* tag : elements(member(cloud_printer, "tags"))) {
        if (tag == nullptr || tag->type() != rivlet::json::string_type)
            continue;
        const std::string tag_text = tag->as_string();
        if (tag_text.compare(0, prefix.size(), prefix) == 0)
            uuids.push_back(tag_text.substr(prefix.size()));
    }
    return uuids;
}

} // namespace cloudprint::reply
