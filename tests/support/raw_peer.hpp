#pragma once
// A scripted TCP peer on 127.0.0.1 for what a well-behaved HTTP server library will not do:
// accept a method it does not know, answer bytes exactly as written, keep a connection
// silent, trickle a body, serve broken gzip, or play a forward or tunnelling proxy. Each connection runs
// the script on a thread of its own; the peer stops every script and joins it when it goes.
//
//   support::RawPeer peer([](support::RawConnection& c) {
//       c.read_request();
//       c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
//   });
//   peer.url("/x")     -> "http://127.0.0.1:PORT/x"
//   peer.requests()    -> each request as read (head and body), in arrival order
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/unique_fd.hpp"

namespace support {

class RawPeer;

class RawConnection {
public:
    RawConnection(RawPeer& peer, int fd) : peer_(peer), fd_(fd) {}
    // The request head up to its blank line and as many body bytes as its Content-Length
    // says; recorded in the peer. Empty when the client closed first or the peer stops.
    std::string read_request();
    bool send(std::string_view bytes);
    // Waits until the client closes the connection; false when the time ran out or the peer
    // is stopping. The elapsed time is in *waited when given.
    bool wait_closed(std::chrono::milliseconds limit, std::chrono::milliseconds* waited = nullptr);
    // Sleeps, unless the peer stops first (then false).
    bool pause(std::chrono::milliseconds d);
    // The tunnel of a CONNECT proxy: connects to 127.0.0.1 at the port and copies bytes both
    // ways until either side closes or the peer stops. False when the port does not answer.
    bool relay_to(std::uint16_t port);

private:
    bool readable(std::chrono::milliseconds limit);
    RawPeer& peer_;
    int fd_;
    std::string pending_;
};

class RawPeer {
public:
    using Script = std::function<void(RawConnection&)>;
    explicit RawPeer(Script script);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    std::size_t connections() const { return connections_.load(); }
    bool stopping() const { return stop_.load(); }

    // A whole reply: status line, the given header lines (each "name: value"), a
    // content-length and the body.
    static std::string reply(int status, std::string_view body, const std::vector<std::string>& headers = {});

private:
    friend class RawConnection;
    void accept_loop();
    void record(std::string request);

    Script script_;
    engine::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace support
