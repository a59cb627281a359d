#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "engine/loopback.hpp"

namespace support {

std::uint16_t free_loopback_port() {
    engine::UniqueFd fd = engine::listen_loopback(0);
    auto port = fd.valid() ? engine::bound_port(fd) : std::nullopt;
    if (!port) throw std::runtime_error("cannot bind a loopback port");
    return *port;
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR: with it, another socket that sets it too could bind the same port.
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    auto port = engine::bound_port(fd_);
    if (!port) throw std::runtime_error("cannot read a bound loopback port");
    port_ = *port;
}

}  // namespace support
