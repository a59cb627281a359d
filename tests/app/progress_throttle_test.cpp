// The download's progress events against a clock the test moves: which chunks go out, which
// are held, and that the last numbers always do.
#include <gtest/gtest.h>

#include "app/progress_throttle.hpp"

namespace {

using namespace std::chrono_literals;
using app::DownloadProgress;

// One chunk handed to the throttle: how far the test clock moves first, the chunk's byte count,
// the announced total, and what chunk() must return.
struct Step {
    std::chrono::milliseconds advance;  // on the clock before this chunk
    std::size_t length;
    std::uint64_t total;
    // Empty means chunk() holds the numbers; otherwise the bytes received so far and the total,
    // summed over the case's chunks, e.g. 10+10+10+10 gives {40, N}.
    std::optional<DownloadProgress> sent;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // What the first finish() must return after the last step: the held numbers, or nothing when
    // the last numbers already went out.
    std::optional<DownloadProgress> at_finish;
};

TEST(ProgressThrottle, FirstAtOnceThenAtMostOnePerIntervalAndTheLastAlways) {
    constexpr std::uint64_t N = 100;  // the announced length where there is one
    // In the first case the chunk at 100 ms goes out, so a gap equal to the interval is enough,
    // and the last chunk goes out only 50 ms after that because it reaches N. The second case
    // sends at 0, 120 and 220 ms and holds 219, which is 99 ms after 120.
    Case cases[] = {
        {"chunks within the interval are held; the one that completes the length goes out",
         {{0ms, 10, N, DownloadProgress{10, N}},
          {10ms, 10, N, std::nullopt},
          {89ms, 10, N, std::nullopt},
          {1ms, 10, N, DownloadProgress{40, N}},  // 100 ms after the first
          {50ms, 10, N, std::nullopt},
          {0ms, 50, N, DownloadProgress{100, N}}},
         std::nullopt},
        {"the interval counts from the last one sent, not from the last chunk",
         {{0ms, 1, N, DownloadProgress{1, N}},
          {60ms, 1, N, std::nullopt},
          {60ms, 1, N, DownloadProgress{3, N}},
          {60ms, 1, N, std::nullopt},
          {39ms, 1, N, std::nullopt},
          {1ms, 1, N, DownloadProgress{6, N}}},
         std::nullopt},
        {"no length announced: finish hands over what is held",
         {{0ms, 10, 0, DownloadProgress{10, 0}}, {5ms, 10, 0, std::nullopt}, {5ms, 10, 0, std::nullopt}},
         DownloadProgress{30, 0}},
        {"nothing held at the end: finish sends nothing more",
         {{0ms, 10, 0, DownloadProgress{10, 0}}, {150ms, 10, 0, DownloadProgress{20, 0}}},
         std::nullopt},
        {"a download cut short: finish hands over the last numbers received",
         {{0ms, 10, N, DownloadProgress{10, N}}, {1ms, 20, N, std::nullopt}},
         DownloadProgress{30, N}},
        {"a single chunk of the whole file", {{0ms, N, N, DownloadProgress{N, N}}}, std::nullopt},
        {"more than announced still goes out at once",
         {{0ms, 90, N, DownloadProgress{90, N}}, {1ms, 20, N, DownloadProgress{110, N}}},
         std::nullopt},
        {"a clock standing still: only the first and the completing chunk",
         {{0ms, 25, N, DownloadProgress{25, N}},
          {0ms, 25, N, std::nullopt},
          {0ms, 25, N, std::nullopt},
          {0ms, 25, N, DownloadProgress{N, N}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh throttle and a clock one hour past the steady_clock epoch, so no
        // chunk falls on the default time_point.
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        // The lambda reads now by reference, so each change to now moves the throttle's clock.
        app::ProgressThrottle throttle(100ms, [&] { return now; });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            now += s.advance;
            EXPECT_EQ(throttle.chunk(s.length, s.total), s.sent) << "chunk " << i;
        }
        EXPECT_EQ(throttle.finish(), c.at_finish);
        // Whatever finish() handed over, a second call returns nothing.
        EXPECT_EQ(throttle.finish(), std::nullopt);  // once
    }
}

}  // namespace
