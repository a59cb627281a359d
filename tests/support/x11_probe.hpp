#pragma once
// What the X server and the window manager say about a program's windows, seen from the
// test's own connection to the display, and the requests a desktop sends them.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

typedef struct _XDisplay Display;

namespace support {

class X11Probe {
public:
    X11Probe();  // $DISPLAY
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    // The managed top-level window (_NET_CLIENT_LIST) of that process, or 0.
    unsigned long window_of(pid_t pid);
    unsigned long wait_window_of(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    bool mapped(unsigned long w);     // viewable
    bool iconified(unsigned long w);  // WM_STATE Iconic
    bool maximized(unsigned long w);  // both maximised states of _NET_WM_STATE
    unsigned long active();           // _NET_ACTIVE_WINDOW of the root
    bool front(unsigned long w) { return mapped(w) && !iconified(w) && active() == w; }

    // ICCCM: asks the window manager to minimise the window.
    void iconify(unsigned long w);
    // What a window manager's close button sends: WM_PROTOCOLS / WM_DELETE_WINDOW.
    void request_close(unsigned long w);

    // Maps a window of the test's own and waits until the window manager has given it the
    // focus: the user at work in another program. Stays until the probe goes.
    bool focus_other_window();

    // support::wait_for: polls pred until it holds or the (scaled) time is up.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    unsigned long atom(const char* name);
    Display* display_ = nullptr;
    unsigned long other_ = 0;
};

}  // namespace support
