#pragma once
// TCP on 127.0.0.1: the port checks of the engine and the listeners of its tests share these,
// so a listener here behaves exactly like the one pick_port probes with.
#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "engine/unique_fd.hpp"

namespace engine {

sockaddr_in loopback_address(std::uint16_t port);

// A listener on 127.0.0.1 at the port (0: the system chooses), or an invalid descriptor.
// With `reuse` (SO_REUSEADDR) a port that an earlier connection left in TIME_WAIT can still
// be bound, as the core's own listeners can.
UniqueFd listen_loopback(std::uint16_t port, bool reuse = true);

// The port a socket is bound to.
std::optional<std::uint16_t> bound_port(const UniqueFd& fd);

// True when 127.0.0.1 accepts a TCP connection on the port right now.
bool loopback_connects(std::uint16_t port);

}  // namespace engine
