#pragma once
// The pure choices of start-up: where the core is looked for, where the log lives, what
// the banner says. setup_app feeds them what the machine says.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Resource directory's "core", the executable's directory's "core", then the system one.
std::vector<std::filesystem::path> core_dir_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                       const std::optional<std::filesystem::path>& executable);
// The first candidate holding a file (of any kind) named "xray"; else the first candidate.
std::filesystem::path choose_core_dir(const std::vector<std::filesystem::path>& candidates,
                                      const std::function<bool(const std::filesystem::path&)>& exists);
// The log directory is the per-user data directory: shell::user_data_dir.
// Two lines, one engine_log call each (a call writes exactly one line).
std::array<std::string, 2> banner_lines(const std::filesystem::path& core_dir);

}  // namespace app
