#pragma once
// The desktop's own proxy settings: GNOME through gsettings, KDE through kwriteconfig6/5.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/result.hpp"

namespace engine {

Status enable_system_proxy(std::uint16_t http_port, std::uint16_t socks_port);
// Switches off each desktop's proxy that still points at 127.0.0.1 on http_port: GNOME's
// while it is in manual mode there, KDE's while kioslaverc says so, whatever the other says.
// False when one of them was and still is after the switch-off: the desktop did not take
// the change.
bool disable_system_proxy(std::uint16_t http_port);
// What a connect is about to set, and what the desktop held before, kept in the data
// directory until its stop takes it back: a run that ends without its stop (killed, crashed,
// even between two steps of the switch-on) leaves the record behind, and the next start
// switches the proxy off if it still says what that run left. Written whole or not at all,
// before the first step. A record whose switch-off did not take is folded into the new one,
// so that what it still owed is repaired along with the new connection's proxy.
void remember_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port);
// The stop's part: what the switch-on of the connection on http_port left, judged by its
// record as the start judges a dead run's, and whatever that record still owes, is switched
// off; the record goes, unless a switch-off did not take.
void take_back_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port);
// The start-up's part: a proxy that a dead run set, in full or in part, and that still says
// so is switched off and logged; one the person has changed since is left as it is. The
// record goes, unless the switch-off did not take.
void cleanup_stale_system_proxy(const std::filesystem::path& data_dir);
// The installed KDE writers, "kwriteconfig6" before "kwriteconfig5".
std::vector<std::string> kde_config_writers();

}  // namespace engine
