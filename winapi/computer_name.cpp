// The computer's DNS domain from the resolver's canonical name of the host name.
#include "winapi/computer_name.h"

#include <climits>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winapi {

// Strips one trailing root dot, then keeps what follows the first dot. "host.example.org." gives
// "example.org", and a single-label name such as "host" gives an empty string.
std::string dns_domain_of(const std::string& canonical_name) {
    std::string name = canonical_name;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos)
        return std::string();
    return name.substr(dot + 1);
}

bool get_computer_dns_domain(std::string& domain) {
    // The zeroed byte past the size given to gethostname keeps the name terminated even when it is
    // cut short.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string canonical = buffer;
    // If resolution fails or gives no canonical name, the bare host name is used, so the domain
    // can come back empty.
    if (::getaddrinfo(buffer, nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr)
            canonical = found->ai_canonname;
        ::freeaddrinfo(found);
    }
    std::string result = dns_domain_of(canonical);
    if (result.size() > computer_dns_domain_max)
        return false;
    domain = result;
    return true;
}

} // namespace winapi
