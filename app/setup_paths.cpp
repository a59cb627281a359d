/*
 * Works out where start-up looks for the core: an ordered list of candidate directories, the first
 * of them holding an xray entry, and the two banner lines that name it. The existence test is
 * passed in, so the choice itself never touches the file system.
 */
#include "app/setup_paths.hpp"

namespace app {

std::vector<std::filesystem::path> core_dir_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                       const std::optional<std::filesystem::path>& executable) {
    std::vector<std::filesystem::path> out;
    if (resource_dir) out.push_back(*resource_dir / "core");
    if (executable && executable->has_parent_path()) out.push_back(executable->parent_path() / "core");
    out.emplace_back("/usr/lib/velmora-vpn/core");
    return out;
}

std::filesystem::path choose_core_dir(const std::vector<std::filesystem::path>& candidates,
                                      const std::function<bool(const std::filesystem::path&)>& exists) {
    for (const auto& c : candidates)
        if (exists(c / "xray")) return c;
    // This requires a non-empty list; core_dir_candidates always appends the system entry, so its
    // output qualifies.
    return candidates.front();
}

std::array<std::string, 2> banner_lines(const std::filesystem::path& core_dir) {
    return {"--- запуск 1.2.1 ---", "ядро ищем в " + core_dir.string()};
}

}  // namespace app
