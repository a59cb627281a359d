/*
 * Starts the test peers that live on loopback: an HTTP server on a thread of its own, and v2ray
 * processes whose JSON configs are built here by string concatenation and written into each
 * object's temporary directory. Every v2ray peer follows the same order: pick its ports, write the
 * config, start the process with its output discarded, then block until its listeners accept,
 * throwing if they never do. A constructed object is therefore ready to use. The HTTP server's
 * thread and the test thread share only the stop flag and the recorded paths, and the paths are
 * guarded by a mutex.
 */
#include "support/loopback.hpp"

#include "support/waiting.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "engine/loopback.hpp"
#include "engine/process.hpp"
#include "support/netns.hpp"

namespace support {

namespace {

// Port 0 lets the kernel pick the port, and the port actually bound is read back into bound. An fd
// that is invalid, or whose port cannot be read, throws instead of being returned.
engine::UniqueFd listen_on(std::uint16_t port, std::uint16_t& bound) {
    engine::UniqueFd fd = engine::listen_loopback(port);
    auto chosen = fd.valid() ? engine::bound_port(fd) : std::nullopt;
    if (!chosen) throw std::runtime_error("cannot listen on 127.0.0.1");
    bound = *chosen;
    return fd;
}

// stdout and stderr go to null, so a v2ray that rejects its config shows up only when the later
// wait for its listener times out. A spawn error throws with the engine's message.
engine::Child start_v2ray(const std::filesystem::path& config) {
    auto started = engine::new_command("v2ray")
                       .arg("-config")
                       .arg(config.string())
                       .stdout_to(engine::Stdio::null())
                       .stderr_to(engine::Stdio::null())
                       .spawn();
    if (!started) throw std::runtime_error("cannot start v2ray: " + started.error());
    return std::move(started.value());
}

// tag and id are pasted into the JSON unescaped, so they must hold no quotes. The outbound dials
// kFarEndAddress, where vmess_inbound listens, with alterId 0 to match it.
std::string vmess_outbound(const std::string& tag, std::uint16_t port, const std::string& id) {
    return R"({"protocol":"vmess","tag":")" + tag + R"(","settings":{"vnext":[{"address":")" + kFarEndAddress +
           R"(","port":)" + std::to_string(port) + R"(,"users":[{"id":")" + id +
           R"(","alterId":0,"security":"auto"}]}]}})";
}

// A vmess inbound at the far end's address: the engine refuses a server on this machine's
// loopback.
std::string vmess_inbound(const std::string& tag, std::uint16_t port, const std::string& id) {
    return R"({"tag":")" + tag + R"(","listen":")" + kFarEndAddress + R"(","port":)" + std::to_string(port) +
           R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + id + R"(","alterId":0}]}})";
}

// Makes one blocking connect attempt from a new socket, which is closed on return. The && chain
// skips the connect when the socket or the address text is bad, and such cases count as not
// accepting.
bool far_end_accepts(std::uint16_t port) {
    engine::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    return fd.valid() && ::inet_pton(AF_INET, kFarEndAddress, &addr.sin_addr) == 1 &&
           ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// wait_for repeats the probe for up to 10 seconds. On timeout, the message names who and adds that
// kFarEndAddress exists only in a test of its own loopback.
void wait_far_end_accepts(std::uint16_t port, const char* who) {
    if (!wait_for([&] { return far_end_accepts(port); }, std::chrono::seconds(10)))
        throw std::runtime_error(std::string(who) + " did not listen at " + kFarEndAddress +
                                 " (a test of its own loopback only)");
}

}  // namespace

bool loopback_accepts(std::uint16_t port) { return engine::loopback_connects(port); }

// The deadline is fixed once from the scaled timeout. A probe that starts before the deadline
// still counts if it succeeds.
bool wait_loopback_accepts(std::uint16_t port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    while (std::chrono::steady_clock::now() < deadline) {
        if (loopback_accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The port is bound and port_ is set before the thread starts, so serve never sees an empty
// listener and port() is valid once the constructor returns.
LoopbackHttpServer::LoopbackHttpServer() {
    listener_ = listen_on(0, port_);
    thread_ = std::thread([this] { serve(); });
}

// IPV6_V6ONLY keeps this socket to ::1, so it can share the port number of an IPv4 server on
// 127.0.0.1. A failure at any step throws before the thread starts.
LoopbackHttpServer::LoopbackHttpServer(Ipv6Twin twin) : port_(twin.port) {
    listener_ = engine::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port_);
    addr.sin6_addr = in6addr_loopback;
    int one = 1;
    if (!listener_.valid() || ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0)
        throw std::runtime_error("cannot listen on [::1]:" + std::to_string(port_));
    thread_ = std::thread([this] { serve(); });
}

// The path must leave room for the terminating NUL, which the zeroed sockaddr_un supplies. port_
// stays 0 here, and bind fails if a file already exists at the path.
LoopbackHttpServer::LoopbackHttpServer(const std::filesystem::path& unix_socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = unix_socket.string();
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    path.copy(addr.sun_path, path.size());
    listener_ = engine::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0)
        throw std::runtime_error("cannot listen on " + path);
    thread_ = std::thread([this] { serve(); });
}

// serve notices stop_ only between polls of 50 ms, so the join waits that long. It also waits for
// any request being answered, and that request can take up to 5 s per read.
LoopbackHttpServer::~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
}

// Returns a copy taken under the lock, because the server thread may be appending at the same
// time.
std::vector<std::string> LoopbackHttpServer::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

// Connections are handled one at a time on this thread. A poll timeout or error simply loops back
// to check stop_.
void LoopbackHttpServer::serve() {
    while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        engine::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.valid()) answer(conn.get());
    }
}

// Reads until the blank line that ends the headers, and each read waits up to 5 s. A timeout, an
// error or an early close returns with no reply and no recorded path. Any request body is ignored.
void LoopbackHttpServer::answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1": the path is the second word of the request line.
    auto first = request.find(' ');
    // Example: "GET /a?b HTTP/1.1" gives first = 3 and second = 8, so the path is the 4 characters
    // starting at index 4, "/a?b".
    auto second = request.find(' ', first + 1);
    std::string path = request.substr(first + 1, second - first - 1);
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    std::string body = "hello from " + path;
    // Content-Length counts the body, for example 13 bytes for the path "/x". Connection: close
    // matches serve closing the socket once answer returns.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const char* p = reply.data();
    size_t left = reply.size();
    // write may take only part of the reply, so the rest is sent again. An error abandons the
    // reply.
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// access_log and wait_access_to read the access log at this path inside dir_. The constructor
// returns only once the vmess inbound at kFarEndAddress accepts connections.
VmessServer::VmessServer() {
    port_ = free_loopback_port();
    const auto config = dir_ / "server.json";
    write_file(config, R"({"log":{"loglevel":"info","access":")" + (dir_ / "access.log").string() +
                           R"("},"inbounds":[)" + vmess_inbound("vpn", port_, id_) +
                           R"(],"outbounds":[{"protocol":"freedom"}]})");
    process_ = start_v2ray(config);
    wait_far_end_accepts(port_, "v2ray server");
}

std::string VmessServer::client_outbound() const { return vmess_outbound("vpn", port_, id_); }

std::string VmessServer::access_log() const { return read_file(dir_ / "access.log"); }

bool VmessServer::wait_access_to(std::uint16_t port, int timeout_ms) const {
    const std::string needle = "tcp:127.0.0.1:" + std::to_string(port);
    auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    do {
        if (access_log().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

ReversePortal::ReversePortal(std::uint16_t client_port) {
    port_ = free_loopback_port();
    site_door_ = free_loopback_port();
    api_door_ = free_loopback_port();
    auto door = [](const char* tag, std::uint16_t port, const std::string& to, std::uint16_t to_port) {
        return R"({"tag":")" + std::string(tag) + R"(","listen":"127.0.0.1","port":)" + std::to_string(port) +
               R"(,"protocol":"dokodemo-door","settings":{"network":"tcp","address":")" + to + R"(","port":)" +
               std::to_string(to_port) + "}}";
    };
    const std::string bridge = kBridgeDomain;
    // Routing sends tunnel traffic for the bridge domain to the portal, which takes it as its
    // reverse link. Everything entering by either door also goes to the portal, so the doors reach
    // their targets only through that link.
    write_file(dir_ / "portal.json",
               R"({"log":{"loglevel":"warning"},"reverse":{"portals":[{"tag":"portal","domain":")" + bridge +
                   R"("}]},"inbounds":[)" + vmess_inbound("tunnel", port_, id_) + "," +
                   door("site-door", site_door_, "127.0.0.1", client_port) + "," +
                   door("api-door", api_door_, kApiDomain, 1) +
                   R"(],"outbounds":[{"protocol":"freedom","tag":"out"}],"routing":{"rules":[)"
                   R"({"type":"field","inboundTag":["tunnel"],"domain":["full:)" + bridge +
                   R"("],"outboundTag":"portal"},)"
                   R"({"type":"field","inboundTag":["site-door","api-door"],"outboundTag":"portal"}]}})");
    process_ = start_v2ray(dir_ / "portal.json");
    wait_far_end_accepts(port_, "v2ray portal");
    for (std::uint16_t port : {site_door_, api_door_})
        if (!wait_loopback_accepts(port, 10000)) throw std::runtime_error("v2ray portal did not listen");
}

std::string ReversePortal::client_outbound() const { return vmess_outbound("vpn", port_, id_); }

// A SOCKS inbound with no authentication feeds a freedom outbound. The constructor waits up to 10
// s for the port to accept and throws otherwise.
LocalSocksServer::LocalSocksServer() {
    port_ = free_loopback_port();
    write_file(dir_ / "socks.json", R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                                        std::to_string(port_) +
                                        R"(,"protocol":"socks","settings":{"auth":"noauth"}}],)"
                                        R"("outbounds":[{"protocol":"freedom"}]})");
    process_ = start_v2ray(dir_ / "socks.json");
    if (!wait_loopback_accepts(port_, 10000)) throw std::runtime_error("v2ray SOCKS server did not listen");
}

}  // namespace support
