/*
 * Keeps a running byte count and the time the numbers were last reported. chunk() decides for each
 * chunk whether to report now or hold, and finish() releases whatever chunk() held back.
 */
#include "app/progress_throttle.hpp"

#include <utility>

namespace app {

ProgressThrottle::ProgressThrottle(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<DownloadProgress> ProgressThrottle::chunk(std::size_t length, std::uint64_t total) {
    current_.downloaded += length;
    current_.total = total;
    auto now = clock_();
    // With an unknown length (total 0), completion never forces a send.
    bool complete = total > 0 && current_.downloaded >= total;
    if (last_sent_ && now - *last_sent_ < interval_ && !complete) {
        held_ = true;
        return std::nullopt;
    }
    last_sent_ = now;
    held_ = false;
    return current_;
}

std::optional<DownloadProgress> ProgressThrottle::finish() {
    if (!held_) return std::nullopt;
    held_ = false;
    return current_;
}

}  // namespace app
