#pragma once
// Peers on 127.0.0.1 for the connect tests: a tiny HTTP server and a second v2ray that plays
// the VPN server. Every port is one the kernel chose.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/child.hpp"
#include "engine/unique_fd.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace support {

// True when 127.0.0.1 accepts a TCP connection on the port right now.
bool loopback_accepts(std::uint16_t port);
// Polls loopback_accepts every 20 ms until it is true or the time is up.
bool wait_loopback_accepts(std::uint16_t port, int timeout_ms);

// Answers every request with 200 and the body "hello from <path>", and notes the paths. It
// listens on 127.0.0.1, on ::1 at the same port as another server's 127.0.0.1 (a local daemon
// that listens on both), or on a UNIX socket at the path given (as a local daemon would).
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    struct Ipv6Twin {
        std::uint16_t port;
    };
    explicit LoopbackHttpServer(Ipv6Twin twin);
    explicit LoopbackHttpServer(const std::filesystem::path& unix_socket);
    ~LoopbackHttpServer();
    std::uint16_t port() const { return port_; }
    std::vector<std::string> paths() const;

private:
    void serve();
    void answer(int fd);

    engine::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// v2ray with a vmess inbound and a freedom outbound, logging each accepted connection. It
// listens at kFarEndAddress (support/netns.hpp), so only in a test of its own loopback.
class VmessServer {
public:
    VmessServer();
    std::uint16_t port() const { return port_; }
    const std::string& user_id() const { return id_; }
    // A client outbound (JSON text) that reaches this server.
    std::string client_outbound() const;
    std::string access_log() const;
    // Waits up to the time for a line of the access log that names the destination port.
    bool wait_access_to(std::uint16_t port, int timeout_ms) const;

private:
    TempDir dir_{"velmora-vmess"};
    std::uint16_t port_ = 0;
    std::string id_ = "6f1d8c2a-4b3e-4f6a-9c7d-2e5b8a1f0c3d";
    std::optional<engine::Child> process_;
};

// A VPN server that also keeps a reverse portal, as a far side would: ordinary traffic from
// its vmess inbound (at kFarEndAddress, as VmessServer's) leaves by freedom, a bridge that dials kBridgeDomain through it is taken
// as the portal's link, and two doors of its own on loopback lead through that link, one to
// the client's 127.0.0.1:client_port, one to kApiDomain (port 1) as the client sees it.
class ReversePortal {
public:
    static constexpr const char* kBridgeDomain = "reverse.velmora.test";
    static constexpr const char* kApiDomain = "api.velmora.test";

    explicit ReversePortal(std::uint16_t client_port);
    // A client outbound (JSON text, tag "vpn") that reaches this server.
    std::string client_outbound() const;
    std::uint16_t site_door() const { return site_door_; }
    std::uint16_t api_door() const { return api_door_; }

private:
    TempDir dir_{"velmora-portal"};
    std::uint16_t port_ = 0;
    std::uint16_t site_door_ = 0;
    std::uint16_t api_door_ = 0;
    std::string id_ = "0b6e3f4a-8c2d-4e1f-9a7b-5d3c2e1f0a9b";
    std::optional<engine::Child> process_;
};

// A SOCKS5 server on 127.0.0.1 without authentication (v2ray), as the person's own SSH or
// company tunnel would listen: whatever it is asked for, it reaches.
class LocalSocksServer {
public:
    LocalSocksServer();
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_{"velmora-socks"};
    std::uint16_t port_ = 0;
    std::optional<engine::Child> process_;
};

}  // namespace support
