#pragma once
// A legacy system tray (the freedesktop XEmbed tray protocol) on the test's display: it owns
// _NET_SYSTEM_TRAY_S0, docks the icons that ask, and shows them side by side in a strip at a
// place of its choosing, where the test can click them with the real pointer (XTest).
//
//   support::XEmbedTray tray;                    // the panel starts
//   ASSERT_TRUE(tray.wait_for_icons(1));
//   tray.click(0, 1);                            // left click on the first icon
//   tray.click(0, 3); tray.press_keys({"Down", "Return"});   // the first menu item
//
// It runs its own X connection on a thread of its own.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace support {

class XEmbedTray {
public:
    XEmbedTray();
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    int icons() const;
    // Polls; the caller's main loop (the icon's side) must run meanwhile when it is in the
    // same process, so pass a waiter like TrayHost's.
    template <class Waiter>
    bool wait_for_icons(int n, Waiter&& wait, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait([&] { return icons() >= n; }, timeout);
    }

    // A press and release of the mouse button at the centre of icon n.
    void click(int n, int button);
    // Presses and releases each key (X keysym names such as "Down", "Return").
    void press_keys(const std::vector<std::string>& keysyms);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
