#pragma once
// The packaged configuration: identity, the one window, the content-security policy, the
// access list, the icon and the updater's settings, fixed when the program is built.
#include <memory>
#include <string_view>

#include "shell/context.hpp"

namespace app {

inline constexpr std::string_view kProductName = "Velmora VPN";
inline constexpr std::string_view kVersion = "1.2.1";
inline constexpr std::string_view kIdentifier = "ru.qelvar.vpn";
inline constexpr std::string_view kPackageName = "velmora-vpn";
inline constexpr std::string_view kScheme = "velmora";

shell::WindowConfig main_window_config();
shell::ContentPolicy content_policy();
shell::AccessList access_list();
shell::RgbaImage default_window_icon();
shell::UpdaterSettings updater_settings();

// The generated context over the given page table (the program's own, or a test's).
// Throws std::invalid_argument when the packaged version is not a semantic version.
std::shared_ptr<shell::Context> packaged_context(const shell::AssetTable& assets);

}  // namespace app
