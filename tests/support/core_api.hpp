#pragma once
// The stand-in core's gRPC API as a far side would call it: HandlerService.AddInbound with a
// SOCKS inbound on a port, sent by curl over cleartext HTTP/2, straight or through a proxy.
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// The whole HTTP/2 request body (gRPC frame) of an AddInbound call that opens an
// unauthenticated SOCKS inbound on every address at `port`.
std::string add_inbound_request(const std::string& tag, std::uint16_t port);

// Calls AddInbound on the API behind `authority` ("127.0.0.1:1234", or a name the proxy
// routes), with curl's own proxy arguments first. True when the core answered grpc-status 0.
bool call_add_inbound(const std::vector<std::string>& proxy_args, const std::string& authority,
                      std::uint16_t port);

}  // namespace support
