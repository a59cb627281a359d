/*
 * Keeps its own connection to the display and reads EWMH and ICCCM properties to find and inspect
 * a process's top-level window. It also sends the client messages that a window manager or desktop
 * would send. Each query asks the server again, and nothing is cached, not even atoms. Every poll
 * goes through wait, which is support::wait_for, so its timeouts are scaled. focus_other_window
 * creates one extra window on first use; it is kept in other_ and destroyed together with the
 * connection.
 */
#include "support/x11_probe.hpp"

#include "support/waiting.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace support {
namespace {

// Reads up to 4096 items of a 32-bit property as unsigned longs. A missing property, a mismatched
// type or a format other than 32 gives an empty vector. Xlib returns 32-bit items as longs, which
// is why the cast is right for format 32.
std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type) {
    Atom actual;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
        if (format == 32) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            out.assign(values, values + n);
        }
        XFree(data);
    }
    return out;
}

}  // namespace

X11Probe::X11Probe() {
    display_ = XOpenDisplay(nullptr);
    // Throws rather than leave a probe without a display, since every member uses display_.
    if (!display_) throw std::runtime_error("cannot open the display");
}

X11Probe::~X11Probe() {
    // other_ stays 0 unless focus_other_window created the window.
    if (other_) XDestroyWindow(display_, other_);
    XCloseDisplay(display_);
}

bool X11Probe::focus_other_window() {
    if (!other_) {
        // Created on the first call and reused on later ones.
        other_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
        XSelectInput(display_, other_, PropertyChangeMask);
        XStoreName(display_, other_, "other program");
    }
    // A property change yields the server's time: the user's latest action, on that window.
    XChangeProperty(display_, other_, atom("WM_NAME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    // XWindowEvent blocks until the PropertyNotify from the empty append arrives; this relies on
    // the PropertyChangeMask selected when the window was created.
    XEvent e;
    XWindowEvent(display_, other_, PropertyChangeMask, &e);
    long now = static_cast<long>(e.xproperty.time);
    // The same server time goes into _NET_WM_USER_TIME and into the activation request. The
    // manager then sees a fresh user action rather than an attempt to steal focus.
    XChangeProperty(display_, other_, atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&now), 1);
    XMapRaised(display_, other_);
    XFlush(display_);
    // Activation is asked for only once the window is viewable; false here means it was never
    // mapped within the scaled ten seconds.
    if (!wait([&] { return mapped(other_); })) return false;
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = other_;
    activate.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;  // a pager: the user's own choice
    activate.xclient.data.l[1] = now;
    // Sent to the root with both substructure masks, as EWMH requires for requests meant for the
    // window manager.
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &activate);
    XFlush(display_);
    return wait([&] { return active() == other_; });
}

unsigned long X11Probe::atom(const char* name) { return XInternAtom(display_, name, False); }

// Returns the first client-list window whose first _NET_WM_PID value equals pid. Windows without
// that property are skipped.
unsigned long X11Probe::window_of(pid_t pid) {
    Window root = DefaultRootWindow(display_);
    for (unsigned long w : long_property(display_, root, atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
        auto pids = long_property(display_, w, atom("_NET_WM_PID"), XA_CARDINAL);
        if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) return w;
    }
    return 0;
}

unsigned long X11Probe::wait_window_of(pid_t pid, std::chrono::milliseconds timeout) {
    unsigned long w = 0;
    // The lambda stores every lookup in w, so the result is the window found, or 0 once the time
    // is up.
    wait([&] { return (w = window_of(pid)) != 0; }, timeout);
    return w;
}

bool X11Probe::mapped(unsigned long w) {
    XWindowAttributes a;
    // IsViewable needs the window and all its ancestors mapped; a failed attribute query counts as
    // not mapped.
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
}

bool X11Probe::maximized(unsigned long w) {
    int found = 0;
    // Counts the two maximised atoms among the states; a window maximised in only one direction
    // gives found 1 and reports false.
    for (unsigned long a : long_property(display_, w, atom("_NET_WM_STATE"), XA_ATOM))
        found += a == atom("_NET_WM_STATE_MAXIMIZED_VERT") || a == atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    return found == 2;
}

bool X11Probe::iconified(unsigned long w) {
    Atom wm_state = atom("WM_STATE");
    // WM_STATE is read with its own atom as the type; its first item is the ICCCM state.
    auto state = long_property(display_, w, wm_state, wm_state);
    return !state.empty() && state[0] == IconicState;
}

unsigned long X11Probe::active() {
    auto a = long_property(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // 0 when the root has no _NET_ACTIVE_WINDOW or the property holds no item.
    return a.empty() ? 0 : a[0];
}

void X11Probe::iconify(unsigned long w) {
    // Xlib sends WM_CHANGE_STATE to the root for the manager to act on, so callers must still wait
    // for iconified().
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XFlush(display_);
}

void X11Probe::request_close(unsigned long w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    // Delivered straight to the client with no event mask, since a ClientMessage reaches the
    // window's owner whatever it selected.
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
}

bool X11Probe::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return wait_for(pred, timeout);
}

}  // namespace support
