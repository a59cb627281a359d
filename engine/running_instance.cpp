#include "engine/running_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/log.hpp"
#include "engine/private_file.hpp"
#include "engine/result.hpp"
#include "engine/unique_fd.hpp"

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
// Why the last hold_instance_lock got no lock; empty when it got one, or none was tried, or
// the lock was given up.
std::string lock_failure;
// The data directory of the last hold_instance_lock.
std::filesystem::path lock_dir;

constexpr const char* kLockName = "instance.lock";
constexpr int kLockAttempts = 8;

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

std::string os_error(int err) { return std::strerror(err); }

// Only a regular file that this user owns is taken as it is: another user's file (a root
// run's) may not open for us, a link is never followed, a FIFO or a device never opened.
bool is_ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Shared: two instances that both got past the single-instance guard both hold it, and each
// sees the other. Nobody ever takes it exclusively, so this never waits; a shared lock needs
// only reading, which an immutable file of ours allows too.
bool lock_shared(int fd) {
    struct flock fl = whole_file(F_RDLCK);
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// A file that was renamed away between its open and its lock carries a lock that no later
// start will find.
bool still_at_name(int fd, const std::string& name) {
    struct stat held, there;
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &there) == 0 && same_inode(held, there);
}

enum class Found { ours, other, error };

// The regular file of ours at `name`, created when nothing is there, or `other` for anything
// else that stands there (or for a file of ours that does not open), with `seen` what that is.
Found open_ours(const std::string& name, UniqueFd& out, struct stat& seen, int& err) {
    if (::lstat(name.c_str(), &seen) == 0 && !is_ours(seen)) return Found::other;
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        err = errno;
        return ::lstat(name.c_str(), &seen) == 0 ? Found::other : Found::error;
    }
    if (::fstat(fd.get(), &seen) != 0 || !is_ours(seen)) return Found::other;
    (void)narrow_to_owner(fd.get(), seen);  // an earlier version's file, readable by everyone
    out = std::move(fd);
    return Found::ours;
}

// Whether some process holds a lock on what stands at the name, or on the file a link there
// names. The inode alone decides: /proc/locks gives the device of the file system, which on
// some (btrfs subvolumes) is not the one stat reports, and a stray match only costs a
// clean-up.
std::optional<bool> someone_holds(const std::string& name, const struct stat& there) {
    auto locks = read_text("/proc/locks");
    if (!locks) return std::nullopt;
    if (proc_locks_name_inode(*locks, there.st_ino)) return true;
    struct stat target;
    return S_ISLNK(there.st_mode) && ::stat(name.c_str(), &target) == 0 && proc_locks_name_inode(*locks, target.st_ino);
}

// A fresh file of ours, locked, put in the place of `seen`, what stood at the name; no
// descriptor when something else stands there by now. The data directory's own lock keeps two
// starts from replacing at once: the second would otherwise rename its file over the first
// one's, whose lock nobody would see any more.
Result<UniqueFd> replace_lock_file(const std::filesystem::path& data_dir, const std::string& name,
                                   const struct stat& seen) {
    UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX) != 0) {
        return Result<UniqueFd>::failure("не занять каталог данных: " + os_error(errno));
    }
    struct stat there;
    if (::lstat(name.c_str(), &there) == 0) {
        // Another start has put its own in place meanwhile: that one is to be shared.
        if (!same_inode(there, seen)) return UniqueFd();
        auto held = someone_holds(name, there);
        if (!held) return Result<UniqueFd>::failure("не прочесть /proc/locks");
        if (*held) return Result<UniqueFd>::failure("то, что на его месте, держит другой процесс");
    }
    std::string temp = name + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return Result<UniqueFd>::failure("не создать: " + os_error(errno));
    // Locked before it has the name, so it is never there unlocked.
    if (!lock_shared(fd.get())) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Result<UniqueFd>::failure("блокировка не ставится: " + os_error(err));
    }
    // rename puts a link itself out of the way, never what it names.
    if (::rename(temp.c_str(), name.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Result<UniqueFd>::failure("не заменить то, что на его месте: " + os_error(err));
    }
    return fd;
}

Result<UniqueFd> take_lock(const std::filesystem::path& data_dir) {
    const std::string name = (data_dir / kLockName).string();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        UniqueFd fd;
        struct stat seen {};
        int err = 0;
        switch (open_ours(name, fd, seen, err)) {
        case Found::ours:
            break;
        case Found::error:
            return Result<UniqueFd>::failure("не открыть: " + os_error(err));
        case Found::other: {
            auto replaced = replace_lock_file(data_dir, name, seen);
            if (!replaced) return replaced;
            if (!replaced.value().valid()) continue;
            fd = std::move(replaced.value());
            break;
        }
        }
        if (!lock_shared(fd.get())) return Result<UniqueFd>::failure("блокировка не ставится: " + os_error(errno));
        if (still_at_name(fd.get(), name)) return fd;
    }
    return Result<UniqueFd>::failure("файл всё время подменяют");
}

// The test asks whether a write lock could be had; this process's own lock never stands in
// its way, so any answer but "unlocked" is another process, and so is no answer, which tells
// nothing. Called with lock_mutex held.
bool held_by_another(int fd) {
    struct flock fl = whole_file(F_WRLCK);
    return ::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

}  // namespace

bool proc_locks_name_inode(std::string_view proc_locks, ino_t inode) {
    // Each line: "1: POSIX  ADVISORY  READ 1234 fe:00:10953330 0 EOF", a waiter's with "->"
    // after the number; the file is the field MAJOR:MINOR:INODE, the only one with two colons.
    std::istringstream fields{std::string(proc_locks)};
    for (std::string field; fields >> field;) {
        if (std::count(field.begin(), field.end(), ':') != 2) continue;
        const std::string_view number = std::string_view(field).substr(field.rfind(':') + 1);
        ino_t found = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), found);
        if (ec == std::errc() && end == number.data() + number.size() && found == inode) return true;
    }
    return false;
}

bool hold_instance_lock(const std::filesystem::path& data_dir) {
    std::lock_guard guard(lock_mutex);
    lock_dir = data_dir;
    if (lock_fd >= 0) return true;
    auto taken = take_lock(data_dir);
    if (!taken) {
        lock_failure = taken.error();
        return false;
    }
    lock_fd = taken.value().release();
    lock_failure.clear();
    return true;
}

bool may_clean_up_after_earlier_runs() {
    std::string why;
    {
        std::lock_guard guard(lock_mutex);
        if (lock_fd >= 0) return !held_by_another(lock_fd);
        why = lock_failure;
    }
    if (!why.empty()) {
        engine_log("не удалось взять instance.lock (" + why +
                   ") — не понять, работает ли другой экземпляр, остатки прошлого запуска не трогаю");
    }
    return false;
}

void release_instance_lock() {
    std::lock_guard guard(lock_mutex);
    lock_failure.clear();
    if (lock_fd < 0) return;
    ::close(lock_fd);
    lock_fd = -1;
}

bool retake_instance_lock() {
    std::filesystem::path dir;
    {
        std::lock_guard guard(lock_mutex);
        dir = lock_dir;
    }
    return !dir.empty() && hold_instance_lock(dir);
}

namespace {

// The first number after `key` on the first line of a /proc/PID/status text that begins with
// it; `whole_field` asks that nothing follow the number (PPid has one, Uid four).
template <class Number>
std::optional<Number> status_number(std::string_view status_text, std::string_view key, bool whole_field) {
    size_t pos = 0;
    while (pos < status_text.size()) {
        size_t end = status_text.find('\n', pos);
        std::string_view line = status_text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? status_text.size() : end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        Number n = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
        if (ec != std::errc() || ptr == line.data() || n < 0) return std::nullopt;
        const bool ends_there = ptr == line.data() + line.size();
        if (whole_field ? !ends_there : !(ends_there || *ptr == ' ' || *ptr == '\t')) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

std::vector<std::string> cmdline_args(pid_t pid) {
    std::vector<std::string> args;
    auto raw = read_text(proc_path(pid, "cmdline"));
    if (!raw) return args;
    size_t pos = 0;
    while (pos < raw->size()) {
        size_t end = raw->find('\0', pos);
        if (end == std::string::npos) end = raw->size();
        args.push_back(raw->substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

// A namespace that cannot be compared (another user's process, for a process without root
// powers) counts as ours: the tunnel of a person next to us is worth more than a clean-up.
bool in_our_network_namespace(pid_t pid) {
    struct stat theirs, ours;
    if (::stat(proc_path(pid, "ns/net").c_str(), &theirs) != 0 || ::stat("/proc/self/ns/net", &ours) != 0) return true;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace

std::optional<pid_t> status_parent_pid(std::string_view status_text) {
    return status_number<pid_t>(status_text, "PPid:", true);
}

std::optional<uid_t> status_real_uid(std::string_view status_text) {
    return status_number<uid_t>(status_text, "Uid:", false);
}

bool runs_as_another_user(pid_t pid) {
    auto status = read_text(proc_path(pid, "status"));
    if (!status) return false;
    auto uid = status_real_uid(*status);
    return uid && *uid != ::getuid() && *uid != ::geteuid();
}

bool another_user_runs(std::string_view name, const std::vector<std::string>& args) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        pid_t pid = 0;
        auto [end, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
        if (err != std::errc() || end != entry.data() + entry.size()) continue;
        const auto argv = cmdline_args(pid);
        if (argv.size() < args.size() + 1 || std::filesystem::path(argv[0]).filename() != name) continue;
        if (!std::equal(args.begin(), args.end(), argv.begin() + 1)) continue;
        if (runs_as_another_user(pid) && in_our_network_namespace(pid)) return true;
    }
    return false;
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
