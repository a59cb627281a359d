#include "support/ports.hpp"

#include <stdexcept>

#include "engine/loopback.hpp"

namespace support {

std::uint16_t free_loopback_port() {
    engine::UniqueFd fd = engine::listen_loopback(0);
    auto port = fd.valid() ? engine::bound_port(fd) : std::nullopt;
    if (!port) throw std::runtime_error("cannot bind a loopback port");
    return *port;
}

}  // namespace support
