#pragma once
// The server's IPv4 addresses, for the host routes that keep the core's own connection out of
// the tunnel.
#include <string>
#include <vector>

namespace engine {

// An IP literal is taken as it is (an IPv6 one gives nothing); any other text goes to the
// system resolver. IPv4 results only, dotted decimal, resolver order, each once. Empty when
// the lookup fails or finds no IPv4 address.
std::vector<std::string> resolve_server_ipv4(const std::string& address);

}  // namespace engine
