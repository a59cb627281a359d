#include "engine/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "engine/private_file.hpp"
#include "engine/text.hpp"
#include "engine/unique_fd.hpp"

namespace engine {

namespace {
std::atomic<LogPathSlot*> g_slot{nullptr};
std::once_flag g_slot_once;
}  // namespace

void log_path_slot_init() {
    std::call_once(g_slot_once, [] { g_slot.store(new LogPathSlot(), std::memory_order_release); });
}

LogPathSlot* log_path_slot() { return g_slot.load(std::memory_order_acquire); }

void set_log_path(std::filesystem::path path) {
    LogPathSlot* slot = log_path_slot();
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    slot->path = std::move(path);
}

std::string log_line(std::string_view text) {
    const std::string utf8 = lossy_utf8(text);
    std::string line;
    line.reserve(utf8.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
            case '\n': line += "\\n"; continue;
            case '\r': line += "\\r"; continue;
            case '\t': line += "\\t"; continue;
            case '\\': line += "\\\\"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
            // U+0080..U+009F; after lossy_utf8 a 0xC2 lead byte is always followed by its
            // continuation byte, 0x80..0xBF.
            const auto cont = static_cast<unsigned char>(utf8[++i]);
            line += "\\u00";
            line += kHex[cont >> 4];
            line += kHex[cont & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

UniqueFd open_log_file(const std::filesystem::path& file, int flags) {
    // A FIFO at the name would hold open() until someone opened its other end (for the
    // bridge's log, with every IPv4 route already on the tunnel); O_NONBLOCK makes it answer
    // at once, and fstat then turns it away with the rest.
    UniqueFd fd(::open(file.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return {};
    struct stat st{};
    // A file with another hard link is not ours alone: emptying, writing or quoting it would
    // reach whatever that other name stands for, as through a symbolic link.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1) {
        return {};
    }
    // One an earlier version made readable by everyone is the person's alone from now on.
    (void)narrow_to_owner(fd.get(), st);
    // A child inherits the file description; it gets a plain blocking one.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return {};
    if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return {};
    return fd;
}

void engine_log(std::string_view text) {
    LogPathSlot* slot = log_path_slot();
    if (!slot) return;
    std::filesystem::path path;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->path) return;
        path = *slot->path;
    }
    UniqueFd fd = open_log_file(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd.valid()) return;
    // One write for text and line feed keeps a line whole when two threads log at once.
    std::string line = log_line(text);
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(fd.get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace engine
