#include "engine/server_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/tunnel_scripts.hpp"

namespace engine {

std::vector<std::string> resolve_server_ipv4(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &v4, text, sizeof text)) return {};
        return {text};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return {};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* answer = nullptr;
    // The port plays no part in the result; the resolver is asked as for the server's TLS port.
    if (::getaddrinfo(address.c_str(), "443", &hints, &answer) != 0) return {};
    auto out = ipv4_addresses(answer);
    ::freeaddrinfo(answer);
    return out;
}

}  // namespace engine
