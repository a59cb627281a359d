#pragma once
// A display of the test's own (Xvfb on a free display number) for a program whose display
// the test takes away while it runs; the display that gui-run gave the test stays.
//
//   support::XServer x;        // started; x.display() -> ":7"
//   x.kill();                  // the X server is gone, as at a logout
#include <chrono>
#include <optional>
#include <string>

#include "engine/child.hpp"
#include "support/temp_dir.hpp"

namespace support {

class XServer {
public:
    XServer();   // running() says whether it came up
    ~XServer();  // kill()
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& message() const { return message_; }
    // SIGKILL and reaped: every client loses its connection.
    void kill();

private:
    TempDir dir_{"velmora-xvfb"};
    std::optional<engine::Child> child_;
    std::string display_;
    std::string message_;
};

}  // namespace support
