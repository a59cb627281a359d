#include "engine/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace engine {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

UniqueFd listen_loopback(std::uint16_t port, bool reuse) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    int one = 1;
    if (reuse && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return {};
    sockaddr_in addr = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.get(), 128) != 0) return {};
    return fd;
}

// For a listener opened at port 0, getsockname reports the port the system picked.
std::optional<std::uint16_t> bound_port(const UniqueFd& fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
    return ntohs(addr.sin_port);
}

bool loopback_connects(std::uint16_t port) {
    for (;;) {
        // Each pass owns a fresh socket, which is closed at the end of the pass before any retry.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return false;
        sockaddr_in addr = loopback_address(port);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        // A connect cut short by a signal goes on in the background; starting afresh on a
        // new socket is the simple way to repeat it.
        if (errno != EINTR) return false;
    }
}

}  // namespace engine
