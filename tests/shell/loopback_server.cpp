/*
 * Listens on a loopback port the kernel chose and, on a background thread, accepts connections one
 * at a time: each is counted, read from once without parsing, answered with a fixed HTTP 200 that
 * allows any origin, and closed. The destructor sets stop_ and joins the thread before closing the
 * listening socket.
 */
#include "tests/shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace harness {

LoopbackServer::LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port stays zero, so bind takes a free port from the kernel; getsockname then writes the
    // real port back into addr.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot start the loopback server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms poll timeout lets the loop see stop_ soon after the destructor sets it, so
            // the join there waits at most about that long plus one reply.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_++;
            char buf[2048];
            (void)::recv(c, buf, sizeof buf, 0);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok";
            (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

}  // namespace harness
