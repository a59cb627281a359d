#pragma once
// The download's progress as the page is told it: at most one "update-progress" per
// interval, however fast the chunks come. A fast download delivers a chunk every few
// microseconds, and an event per chunk floods the main loop that also has to paint the line.
//
//   app::ProgressThrottle throttle;                    // or with an interval and a clock
//   if (auto p = throttle.chunk(length, total)) send(*p);
//   if (auto p = throttle.finish()) send(*p);         // once the download has ended
//
// The first chunk goes out at once, so the line shows as the download starts; a chunk that
// comes within the interval of the last one sent is held, and only its numbers are kept; the
// chunk that completes the announced length goes out at once, and finish() hands over what
// is still held, so the last numbers always reach the page.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace app {

struct DownloadProgress {
    std::uint64_t downloaded = 0;  // bytes so far, this chunk included
    std::uint64_t total = 0;       // Content-Length, or 0 when unknown
    bool operator==(const DownloadProgress&) const = default;
};

// About ten events a second.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ProgressThrottle(std::chrono::steady_clock::duration interval = kProgressInterval,
                              Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Counts the chunk; the numbers to send now, or nothing while they are held.
    std::optional<DownloadProgress> chunk(std::size_t length, std::uint64_t total);
    // The numbers held back since the last one sent, once; nothing when none are.
    std::optional<DownloadProgress> finish();

private:
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    DownloadProgress current_;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
    bool held_ = false;
};

}  // namespace app
