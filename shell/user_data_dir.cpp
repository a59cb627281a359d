#include "shell/user_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace shell {
namespace {

std::optional<std::string> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::filesystem::path user_data_dir_for(const char* xdg_data_home, const char* home,
                                        const std::optional<std::string>& passwd_home, std::string_view identifier) {
    std::optional<std::filesystem::path> base;
    if (xdg_data_home && xdg_data_home[0] == '/') {
        base = xdg_data_home;
    } else if (home && *home) {
        base = std::filesystem::path(home) / ".local/share";
    } else if (passwd_home && !passwd_home->empty()) {
        base = std::filesystem::path(*passwd_home) / ".local/share";
    }
    if (!base) return ".";
    return *base / identifier;
}

std::filesystem::path user_data_dir(std::string_view identifier) {
    return user_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), passwd_home(), identifier);
}

}  // namespace shell
