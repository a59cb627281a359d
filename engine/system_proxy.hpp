#pragma once
// The desktop's own proxy settings: GNOME through gsettings, KDE through kwriteconfig6/5.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/result.hpp"

namespace engine {

Status enable_system_proxy(std::uint16_t http_port, std::uint16_t socks_port);
// Switches the proxy off only when GNOME is still in manual mode on 127.0.0.1 at http_port.
void disable_system_proxy(std::uint16_t http_port);
// The installed KDE writers, "kwriteconfig6" before "kwriteconfig5".
std::vector<std::string> kde_config_writers();

}  // namespace engine
