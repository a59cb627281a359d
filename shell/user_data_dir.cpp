/*
 * Resolves the per-user data directory from XDG_DATA_HOME, HOME or the password database, and
 * takes group and other permission bits off it and what lies under it. user_data_dir feeds the
 * live environment to user_data_dir_for; the other two act on its result.
 */
#include "shell/user_data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace shell {
namespace {

bool is_working_dir(const std::filesystem::path& dir) { return dir.empty() || dir == "."; }

// What stands at the path, not what a link there names, when it is this user's.
void narrow_to_owner(const std::filesystem::path& p) {
    struct stat st {};
    // lstat judges a link itself, so a link is never followed to another file; entries of other
    // users stay as they are.
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    // Only the owner bits are kept, and only when a group or other bit is set: 0755 becomes 0700,
    // 0644 becomes 0600.
    if (st.st_mode & 077) ::chmod(p.c_str(), st.st_mode & 0700);
}

std::optional<std::string> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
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
    // A relative XDG_DATA_HOME such as "data" is passed over for HOME.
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

void make_private_dir(const std::filesystem::path& dir) {
    if (is_working_dir(dir)) return;
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    narrow_to_owner(dir);
}

void narrow_to_owner_within(const std::filesystem::path& dir) {
    if (is_working_dir(dir)) return;
    std::error_code ec;
    // A failed step ends the walk; links to directories are not descended into.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        narrow_to_owner(it->path());
    }
}

}  // namespace shell
