#pragma once
#include <cstdint>

namespace support {

// A port on 127.0.0.1 that the system reports free right now (probed and released again).
std::uint16_t free_loopback_port();

}  // namespace support
