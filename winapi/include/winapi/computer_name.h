// The computer's name in the DNS: the domain it belongs to, taken from the host's canonical name as
// the resolver gives it (the hosts file first, as the system's name service switch says).
#pragma once

#include <cstddef>
#include <string>

namespace winapi {

// The longest domain text handed out (a Windows computer name buffer).
constexpr std::size_t computer_dns_domain_max = 260;

// The DNS domain of this computer: the canonical name of its host name without the first label and
// without a final dot. Empty (and true) when the canonical name has a single label or cannot be
// resolved; false only when the host name itself cannot be read or the domain is too long.
bool get_computer_dns_domain(std::string& domain);

// The domain part of a canonical host name, as above; empty for a single label.
std::string dns_domain_of(const std::string& canonical_name);

} // namespace winapi
