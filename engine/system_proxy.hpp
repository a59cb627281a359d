#pragma once
// The desktop's own proxy settings: GNOME through gsettings, KDE through kwriteconfig6/5.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/result.hpp"

namespace engine {

Status enable_system_proxy(std::uint16_t http_port, std::uint16_t socks_port);
// Switches the proxy off only when GNOME is still in manual mode on 127.0.0.1 at http_port.
void disable_system_proxy(std::uint16_t http_port);
// What a connect is about to set, kept in the data directory until its stop takes it back: a
// run that ends without its stop (killed, crashed) leaves the record behind, and the next
// start switches the proxy off if it still points exactly there. Written whole or not at all.
void remember_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port);
void forget_system_proxy(const std::filesystem::path& data_dir);
// The start-up's part: a proxy that a dead run set and that still says so is switched off
// and logged; one the person has changed since is left as it is. The record goes either way.
void cleanup_stale_system_proxy(const std::filesystem::path& data_dir);
// The installed KDE writers, "kwriteconfig6" before "kwriteconfig5".
std::vector<std::string> kde_config_writers();

}  // namespace engine
