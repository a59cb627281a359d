#include "engine/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

void engine_log(std::string_view text) {
    LogPathSlot* slot = log_path_slot();
    if (!slot) return;
    std::filesystem::path path;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->path) return;
        path = *slot->path;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    // One write for text and line feed keeps a line whole when two threads log at once.
    // Whatever a caller quotes (a peer's bytes, a path), the log stays readable as UTF-8.
    std::string line = lossy_utf8(text);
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
