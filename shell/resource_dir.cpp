/*
 * Finds the packaged resource directory. It tries lib/<package> beside the executable's directory,
 * then one under APPDIR, then /usr/lib.
 */
#include "shell/resource_dir.hpp"

namespace shell {

std::optional<std::filesystem::path> resolve_resource_dir(const std::optional<std::filesystem::path>& executable,
                                                          const char* appdir, std::string_view package_name) {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    std::error_code ec;
    auto beside = executable->parent_path() / ".." / "lib" / package_name;
    // Only the first choice is checked and made canonical, and a canonical failure falls through.
    // The APPDIR and /usr/lib paths are returned unchecked.
    if (std::filesystem::exists(beside, ec)) {
        auto canonical = std::filesystem::canonical(beside, ec);
        if (!ec) return canonical;
    }
    if (appdir && *appdir) return std::filesystem::path(appdir) / "usr" / "lib" / package_name;
    return std::filesystem::path("/usr/lib") / package_name;
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace shell
