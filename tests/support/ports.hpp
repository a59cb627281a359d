#pragma once
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

#include "engine/unique_fd.hpp"

namespace support {

// A port on 127.0.0.1 that the system reports free right now (probed and released again).
std::uint16_t free_loopback_port();

// A port on 127.0.0.1 that refuses every connection for as long as the object lives: it is
// bound but never listened on, so no other process can take it in the meantime (a port that
// was only probed free can be taken by a parallel test and then answer).
class ClosedPort {
public:
    ClosedPort();
    std::uint16_t port() const { return port_; }

private:
    engine::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// The TCP addresses ("127.0.0.1:10808", "[::]:1080") that the process listens on right now,
// read from its own /proc entries, so other processes' listeners on a busy machine do not
// count.
std::set<std::string> tcp_listeners(pid_t pid);

}  // namespace support
