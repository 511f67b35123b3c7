// The JSON forms and equality of network interfaces and directory-service domains.
#include "Rivlet/RVNetworkInterface.h"

namespace rivlet {

namespace {

// Yields an empty string whenever the member's value is not a string, so a domain read from
// partial JSON gets empty fields rather than failing.
std::string text_member(json::value& source, const char* key) {
    smart_ref<json::value> member = source[key];
    return member->type() == json::string_type ? member->as_string() : std::string();
}

} // namespace

void nic::to_json(json::value& target) const {
    object::to_json(target);
    target["name"]->assign(json::value(name));
    target["display-name"]->assign(json::value(display_name));
    target["dns-suffix"]->assign(json::value(dns_suffix));
    target["flags"]->assign(json::value(flags));
    // The address array is written only when there is at least one address, so an interface
    // without addresses has no "address" member at all.
    if (addresses.empty())
        return;
    smart_ref<json::value> list = json::make_array();
    for (const auto& address : addresses)
        list->push_back(address->as_json());
    target["address"]->assign(*list);
}

// Two interfaces are equal when their names match, whatever their flags or addresses. Any other
// object type compares unequal.
bool nic::equals(const object& other) const {
    const auto* that = dynamic_cast<const nic*>(&other);
    return that != nullptr && that->name == name;
}

// The base object's fields are read first, then the three domain fields.
ldap::domain::domain(json::value& source) {
    from_json(source);
    name = text_member(source, "name");
    admin_username = text_member(source, "admin-username");
    admin_password = text_member(source, "admin-password");
}

void ldap::domain::to_json(json::value& target) const {
    object::to_json(target);
    target["name"]->assign(json::value(name));
    target["admin-username"]->assign(json::value(admin_username));
    target["admin-password"]->assign(json::value(admin_password));
}

bool ldap::domain::equals(const object& other) const {
    const auto* that = dynamic_cast<const domain*>(&other);
    return that != nullptr && that->name == name;
}

} // namespace rivlet
