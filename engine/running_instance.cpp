#include "engine/running_instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace engine {

namespace {

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The same file covers one reached by another name (a hard link, another mount); the same
// path covers an instance whose executable an update has since replaced, which is no
// longer that file.
bool runs_our_executable(pid_t pid) {
    const std::string theirs = proc_path(pid, "exe");
    if (same_file(theirs, "/proc/self/exe")) return true;
    auto their_path = read_link(theirs);
    auto our_path = read_link("/proc/self/exe");
    return their_path && our_path && exe_path_without_deleted(*their_path) == exe_path_without_deleted(*our_path);
}

// The lock's descriptor, -1 while none is held. A record lock goes with any close of any
// descriptor of its file by this process, so the file is opened once, here, and kept.
std::mutex lock_mutex;
int lock_fd = -1;

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

bool hold_instance_lock(const std::filesystem::path& data_dir) {
    std::lock_guard guard(lock_mutex);
    if (lock_fd >= 0) return true;
    const std::string path = (data_dir / "instance.lock").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Shared: two instances that both got past the single-instance guard both hold it, and
    // each sees the other. Nobody ever takes it exclusively, so this never waits.
    struct flock fl = whole_file(F_RDLCK);
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        ::close(fd);
        return false;
    }
    lock_fd = fd;
    return true;
}

bool other_instance_running() {
    std::lock_guard guard(lock_mutex);
    if (lock_fd < 0) return false;
    // The test asks whether a write lock could be had; this process's own lock never stands
    // in its way, so any answer but "unlocked" is another process.
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(lock_fd, F_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

void release_instance_lock() {
    std::lock_guard guard(lock_mutex);
    if (lock_fd < 0) return;
    ::close(lock_fd);
    lock_fd = -1;
}

std::optional<pid_t> status_parent_pid(std::string_view status_text) {
    constexpr std::string_view key = "PPid:";
    size_t pos = 0;
    while (pos < status_text.size()) {
        size_t end = status_text.find('\n', pos);
        std::string_view line = status_text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? status_text.size() : end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        pid_t pid = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec != std::errc() || ptr != line.data() + line.size() || pid < 0) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

std::string exe_path_without_deleted(std::string_view link_text) {
    constexpr std::string_view suffix = " (deleted)";
    if (link_text.size() > suffix.size() && link_text.substr(link_text.size() - suffix.size()) == suffix) {
        link_text.remove_suffix(suffix.size());
    }
    return std::string(link_text);
}

bool started_by_other_instance(pid_t pid) {
    auto status = read_text(proc_path(pid, "status"));
    if (!status) return false;
    auto parent = status_parent_pid(*status);
    // 0: the parent is outside our view (another pid namespace). Our own children are ours
    // to end: the quit's clean-up runs inside the instance. So are those of the instance
    // that started this process: the program starts itself only to restart after an
    // update, and the ending instance leaves its core to the new one's clean-up.
    if (!parent || *parent == 0 || *parent == ::getpid() || *parent == ::getppid()) return false;
    return runs_our_executable(*parent);
}

}  // namespace engine
