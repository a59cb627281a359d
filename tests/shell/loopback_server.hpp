#pragma once
// A TCP server on 127.0.0.1 with a port the kernel picks, counting the connections it
// accepts and answering each with a small HTTP 200. For proving the page never reached it.
#include <atomic>
#include <cstdint>
#include <thread>

namespace harness {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace harness
