#pragma once
// A real window manager on the test's display (openbox), for what only a window manager does:
// minimising, maximising, and moving a window when its page asks for a move.
#include <chrono>
#include <optional>
#include <string>

#include "engine/child.hpp"

namespace support {

class Openbox {
public:
    Openbox();   // starts it on $DISPLAY; running() says whether that worked
    ~Openbox();  // SIGTERM, then reaped
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

    bool running() const { return child_.has_value(); }
    const std::string& message() const { return message_; }
    // Waits until it has announced itself on the display (EWMH _NET_SUPPORTING_WM_CHECK).
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::optional<engine::Child> child_;
    std::string message_;
};

}  // namespace support
