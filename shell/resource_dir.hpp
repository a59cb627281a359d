#pragma once
// Where the application's packaged resources live, resolved from the executable's path.
#include <filesystem>
#include <optional>
#include <string_view>

namespace shell {

// lib/<package> beside the executable's directory (../lib/<package>, canonical) when it
// exists; else usr/lib/<package> under APPDIR when that is set and non-empty; else
// /usr/lib/<package>. Nothing when the executable's path is unknown.
std::optional<std::filesystem::path> resolve_resource_dir(const std::optional<std::filesystem::path>& executable,
                                                          const char* appdir, std::string_view package_name);

// The running executable's path, from /proc/self/exe.
std::optional<std::filesystem::path> current_executable();

}  // namespace shell
