#include "support/odd_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

fs::path link_target(const fs::path& path) { return path.string() + ".target"; }

}  // namespace

void place_odd_file(OddFile kind, const fs::path& path) {
    switch (kind) {
        case OddFile::Fifo:
            if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path.string());
            return;
        case OddFile::LinkToFile:
            write_file(link_target(path), kOddFileText);
            fs::create_symlink(link_target(path), path);
            return;
        case OddFile::HardLinkToFile:
            write_file(link_target(path), kOddFileText);
            fs::create_hard_link(link_target(path), path);
            return;
        case OddFile::OtherUsersFile:
            write_file(path, kOddFileText);
            fs::permissions(path, fs::perms(0666));
            if (::chown(path.c_str(), kOtherUser, kOtherUser) != 0) throw std::runtime_error("chown " + path.string());
            return;
        case OddFile::Directory:
            fs::create_directory(path);
            return;
    }
}

std::string odd_file_change(OddFile kind, const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    switch (kind) {
        case OddFile::Fifo:
            return S_ISFIFO(st.st_mode) ? "" : "no longer a FIFO";
        case OddFile::LinkToFile:
            if (!S_ISLNK(st.st_mode)) return "no longer a link";
            return read_file(link_target(path)) == kOddFileText ? "" : "target now holds: " + read_file(link_target(path));
        case OddFile::HardLinkToFile:
            if (!S_ISREG(st.st_mode) || st.st_nlink != 2) return "no longer a second name of the target";
            return read_file(link_target(path)) == kOddFileText ? "" : "target now holds: " + read_file(link_target(path));
        case OddFile::OtherUsersFile:
            if (st.st_uid != kOtherUser) return "owner changed";
            return read_file(path) == kOddFileText ? "" : "now holds: " + read_file(path);
        case OddFile::Directory:
            if (!S_ISDIR(st.st_mode)) return "no longer a directory";
            return fs::is_empty(path) ? "" : "no longer empty";
    }
    return "unknown kind";
}

bool returns_in_time(const std::function<void()>& fn, std::chrono::milliseconds timeout, const fs::path& fifo) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    const bool in_time = wait_for([&] { return done.load(); }, timeout);
    int reader = -1;
    if (!in_time) {
        // A reading end frees a writer held in open(); a writing end opened and closed frees a
        // reader, which then reads the end of the file. The code under test may open the name
        // again after one release (the bridge's log is read after it was written), so the
        // writing end comes again until the thread is done; the reading end stays open until
        // then, so a write never meets a pipe without a reader.
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (!done) {
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    worker.join();
    if (reader >= 0) ::close(reader);
    return in_time;
}

}  // namespace support
