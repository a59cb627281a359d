#pragma once
// A real window manager (openbox) on the test's display: minimising, focus and
// _NET_ACTIVE_WINDOW are its work. Ended when the handle goes.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace support {

class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& message() const { return message_; }
    // Waits until the manager has announced itself on the display (EWMH).
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    std::string message_;
};

}  // namespace support
