/*
 * Runs a hand-scripted TCP server on 127.0.0.1. The constructor binds a free port and starts
 * accept_loop, which gives each accepted socket a thread of its own that runs the script with a
 * RawConnection. RawConnection waits in 50 ms poll slices so every blocking step notices the
 * peer's stop flag. It keeps bytes read past a request in pending_ for the next read or for
 * relay_to, and it records each complete request in the peer under the mutex. The destructor sets
 * the stop flag, joins the acceptor, shuts down open sockets and joins the scripts.
 */
#include "support/raw_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "engine/loopback.hpp"

namespace support {
namespace {

// The longest single wait between checks of the stop flag.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Looks for Content-Length, ignoring case, at the start of each line after the first and reads its
// number with strtoul; without that header the result is 0. The head passed in ends with its last
// CRLF, so every header line is reached.
std::size_t content_length(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        if (head.size() - pos >= 15 && ::strncasecmp(head.data() + pos, "content-length:", 15) == 0)
            return std::strtoul(std::string(head.substr(pos + 15, 20)).c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

// poll reports the socket ready on data, on hangup or on error, so true means the next recv will
// not block.
bool RawConnection::readable(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!peer_.stopping()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSlice.count())) > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

std::string RawConnection::read_request() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        // Sixty seconds without a byte, or the peer stopping, gives up and returns empty text.
        if (!readable(std::chrono::seconds(60))) return "";
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    // Example: a 40-byte head, blank line included, with Content-Length: 5 makes total 45. Reading
    // goes on until 45 bytes are pending, and anything beyond them stays in pending_.
    std::size_t total = end + 4 + content_length(std::string_view(pending_).substr(0, end + 2));
    while (pending_.size() < total) {
        char buf[4096];
        if (!readable(std::chrono::seconds(60))) return "";
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string request = pending_.substr(0, total);
    pending_.erase(0, total);
    // Only complete requests are recorded, in the order their threads finish reading them.
    peer_.record(request);
    return request;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit, std::chrono::milliseconds* waited) {
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // The time left shrinks on each round. Received data is thrown away, and only a recv of 0 or
    // an error counts as closed.
    while (!closed && readable(limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start))) {
        char buf[4096];
        closed = ::recv(fd_, buf, sizeof buf, 0) <= 0;
    }
    if (waited)
        *waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return closed;
}

bool RawConnection::pause(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
        if (peer_.stopping()) return false;
        // Sleeps at most one slice at a time, so a stop cuts the pause short.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kSlice, deadline - std::chrono::steady_clock::now()));
    }
    return !peer_.stopping();
}

bool RawConnection::relay_to(std::uint16_t port) {
    engine::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = engine::loopback_address(port);
    if (!server.valid() || ::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    // Whatever the client sent after the CONNECT head belongs to the server.
    for (std::string_view rest = pending_; !rest.empty();) {
        ssize_t n = ::send(server.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        // Once the connection is made the tunnel counts as set up, so a failed forward ends it
        // with true.
        if (n <= 0) return true;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
    // The server socket is closed by its UniqueFd when the tunnel ends.
    pollfd p[2] = {{fd_, POLLIN, 0}, {server.get(), POLLIN, 0}};
    while (!peer_.stopping()) {
        if (::poll(p, 2, static_cast<int>(kSlice.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            char buf[16384];
            ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            // Either side closing or failing ends the tunnel. Each chunk is copied in full to the
            // other side before the next poll.
            if (n <= 0) return true;
            for (std::string_view out(buf, static_cast<std::size_t>(n)); !out.empty();) {
                ssize_t sent = ::send(p[1 - i].fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (sent <= 0) return true;
                out.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }
    return true;
}

RawPeer::RawPeer(Script script) : script_(std::move(script)) {
    // Port 0 lets the system choose a free port, which bound_port then reads back.
    listener_ = engine::listen_loopback(0);
    auto port = engine::bound_port(listener_);
    if (!listener_.valid() || !port) throw std::runtime_error("RawPeer: cannot listen on 127.0.0.1");
    port_ = *port;
    // The acceptor starts last, after port_ is set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawPeer::~RawPeer() {
    // Order matters here. The acceptor is joined first so that no worker is added during the
    // shutdown. shutdown then wakes scripts waiting in recv or poll, and the workers are joined
    // before the remaining descriptors are closed.
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : open_fds_) ::close(fd);
}

void RawPeer::accept_loop() {
    while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted for every accepted socket, before its script runs.
        ++connections_;
        // The lock is held while the worker starts, so the worker's final erase waits until its
        // descriptor is in open_fds_.
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            RawConnection c(*this, fd);
            script_(c);
            // Closed under the lock that the peer's stop takes, so that its shutdown never
            // hits a number the system has handed out again.
            std::lock_guard lock(mutex_);
            std::erase(open_fds_, fd);
            ::close(fd);
        });
    }
}

void RawPeer::record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<std::string> RawPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string RawPeer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string RawPeer::reply(int status, std::string_view body, const std::vector<std::string>& headers) {
    // The reason phrase is always X, and every reply also carries connection: close.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace support
