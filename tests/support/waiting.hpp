#pragma once
// How much longer than usual the tests' bounds may be: one factor for the whole run, set by
// the sanitizer half of the test command (VELMORA_TEST_TIME_SCALE), 1 otherwise. Every
// watchdog and outer limit of a test goes through scaled(); nothing asserts elapsed time.
// And the one polling wait of the tests that do not run a main loop.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace support {

inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("VELMORA_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        double v = std::strtod(text, &end);
        return (end && *end == '\0' && v >= 1.0) ? v : 1.0;
    }();
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * time_scale()));
}

// Polls pred every `step` until it holds or the (scaled) time is up; pred's last answer.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

}  // namespace support
