/*
 * Makes files and directories that only the effective user can read. write_private_file creates a
 * uniquely named 0600 sibling through create_fresh_file, fills it with write_all, syncs and closes
 * it, then renames it over the target, unlinking the sibling on any failure. make_private_dir and
 * callers that open files share narrow_to_owner.
 */
#include "engine/private_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "engine/unique_fd.hpp"

namespace engine {

namespace {

// Sixteen hex digits from the system's random source, or nothing (errno set).
std::optional<std::string> random_suffix() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A new file of our own next to `file` (the rename that puts it in place stays on one file
// system): never one that exists, never through a link, owner-only from the start.
UniqueFd create_fresh_file(const std::filesystem::path& file, std::filesystem::path& fresh) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = random_suffix();
        // A failed random read ends the search at once, with errno left by getrandom.
        if (!suffix) return UniqueFd();
        fresh = file;
        fresh += "." + *suffix;
        UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name clash (EEXIST) tries another suffix; success or any other error returns at
        // once, with errno kept.
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(fd, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

}  // namespace

void make_private_dir(const std::filesystem::path& dir) {
    if (dir.empty() || dir == ".") return;
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) (void)narrow_to_owner(fd.get(), st);
}

bool narrow_to_owner(int fd, const struct stat& st) {
    // Example: mode 0644 becomes 0600, while a mode with no group or other bits skips fchmod.
    return (st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 0700) == 0;
}

bool write_private_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::path fresh;
    UniqueFd fd = create_fresh_file(file, fresh);
    if (!fd.valid()) return false;
    // release hands the descriptor to close, so UniqueFd does not close it twice; a close error
    // still counts as failure.
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(fresh.c_str(), file.c_str()) != 0) {
        // Saved because unlink may overwrite errno.
        const int error = errno;
        ::unlink(fresh.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace engine
