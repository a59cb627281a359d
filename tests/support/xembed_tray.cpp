/*
 * Acts as the system tray manager of the default screen. The constructor creates an
 * override-redirect strip, takes the screen's tray selection and announces it on the root with a
 * MANAGER message. It then starts a thread that alone uses the connection and docks the icons that
 * ask. The docked list is shared between that thread and icons() under the mutex. Input is faked
 * through XTest on short-lived separate connections. The destructor stops and joins the thread
 * before it touches the connection again.
 */
#include "support/xembed_tray.hpp"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace support {
namespace {

// click() derives its pointer position from the same icon size and strip corner.
constexpr int kIconSize = 24;
constexpr int kStripX = 1000, kStripY = 4;
// Compared with data.l[1] of a tray opcode message, and sent in data.l[1] of the XEmbed message.
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

}  // namespace

struct XEmbedTray::Impl {
    Display* display = nullptr;
    Window strip = 0;
    Atom selection = 0, opcode = 0, xembed = 0, manager = 0;
    std::thread thread;
    // Set by the destructor; run() checks it after each poll, so shutdown waits at most one 20 ms
    // poll.
    std::atomic<bool> stop{false};
    // mutable so the const icons() can lock it; it guards docked only.
    mutable std::mutex mutex;
    std::vector<Window> docked;

    // Runs on the tray thread. The slot is the icon's index at docking time: the third icon (slot
    // 2) sits at x = 2 * 24 = 48 inside the strip.
    void dock(Window icon) {
        std::size_t slot;
        {
            std::lock_guard lock(mutex);
            slot = docked.size();
            docked.push_back(icon);
        }
        XSelectInput(display, icon, StructureNotifyMask);
        XAddToSaveSet(display, icon);  // a tray that dies hands its icons back to the root
        XReparentWindow(display, icon, strip, static_cast<int>(slot) * kIconSize, 0);
        XResizeWindow(display, icon, kIconSize, kIconSize);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = icon;
        e.xclient.message_type = xembed;
        e.xclient.format = 32;
        // XEmbed layout: l[0] time, l[1] message, l[3] embedder, l[4] version; l[2] stays zero
        // from e{}.
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = kEmbeddedNotify;
        e.xclient.data.l[3] = static_cast<long>(strip);
        e.xclient.data.l[4] = 0;  // protocol version
        XSendEvent(display, icon, False, NoEventMask, &e);
        XMapRaised(display, icon);
        XFlush(display);
    }

    // Drains every queued event, then waits up to 20 ms on the connection's socket. Only tray
    // opcode messages whose l[1] is the dock request are acted on, with l[2] as the icon; all
    // other events are dropped.
    void run() {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        while (!stop) {
            while (XPending(display)) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == ClientMessage && e.xclient.message_type == opcode &&
                    e.xclient.data.l[1] == kRequestDock)
                    dock(static_cast<Window>(e.xclient.data.l[2]));
            }
            poll(&fd, 1, 20);
        }
    }
};

XEmbedTray::XEmbedTray() : impl_(std::make_unique<Impl>()) {
    Impl& t = *impl_;
    t.display = XOpenDisplay(nullptr);
    if (!t.display) throw std::runtime_error("cannot open the display");
    int screen = DefaultScreen(t.display);
    Window root = RootWindow(t.display, screen);
    // The selection name carries the screen number, so screen 0 gives _NET_SYSTEM_TRAY_S0.
    t.selection = XInternAtom(t.display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    t.opcode = XInternAtom(t.display, "_NET_SYSTEM_TRAY_OPCODE", False);
    t.xembed = XInternAtom(t.display, "_XEMBED", False);
    t.manager = XInternAtom(t.display, "MANAGER", False);

    // Out of the window manager's hands: the strip stays where the clicks go.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(t.display, screen);
    // Four icon widths wide, placed at a fixed spot on the root.
    t.strip = XCreateWindow(t.display, root, kStripX, kStripY, kIconSize * 4, kIconSize, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(t.display, t.strip, SubstructureNotifyMask);
    long horizontal = 0;
    XChangeProperty(t.display, t.strip, XInternAtom(t.display, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
    XMapRaised(t.display, t.strip);
    // Ownership is checked by reading it back, because XSetSelectionOwner reports no failure
    // itself.
    XSetSelectionOwner(t.display, t.selection, t.strip, CurrentTime);
    if (XGetSelectionOwner(t.display, t.selection) != t.strip) throw std::runtime_error("another tray owns the selection");

    // The announcement that makes waiting icons dock.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = t.manager;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(t.selection);
    e.xclient.data.l[2] = static_cast<long>(t.strip);
    // The tray protocol requires this root broadcast with StructureNotifyMask, so that clients
    // already waiting for a tray see it.
    XSendEvent(t.display, root, False, StructureNotifyMask, &e);
    XFlush(t.display);
    // Started last, after all setup requests are flushed; from here only this thread uses
    // t.display until the destructor joins it.
    t.thread = std::thread([&t] { t.run(); });
}

XEmbedTray::~XEmbedTray() {
    // Joining first keeps the connection single-threaded for the teardown, and makes docked safe
    // to read without the lock.
    impl_->stop = true;
    impl_->thread.join();
    // As a panel that ends: the icons go back to the root window, alive.
    for (Window icon : impl_->docked) {
        XUnmapWindow(impl_->display, icon);
        XReparentWindow(impl_->display, icon, DefaultRootWindow(impl_->display), 0, 0);
    }
    // Waits until the server has processed the unmaps and reparents before the strip goes.
    XSync(impl_->display, False);
    XDestroyWindow(impl_->display, impl_->strip);
    XCloseDisplay(impl_->display);
}

int XEmbedTray::icons() const {
    // The count is read under the lock while the tray thread may still be docking.
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->docked.size());
}

// XTest on a connection of its own: the tray's thread owns the other one.
void XEmbedTray::click(int n, int button) {
    Display* d = XOpenDisplay(nullptr);
    // Centre of slot n: for n = 1, x = 1000 + 24 + 12 = 1036 and y = 4 + 12 = 16.
    XTestFakeMotionEvent(d, DefaultScreen(d), kStripX + n * kIconSize + kIconSize / 2, kStripY + kIconSize / 2,
                         CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    // The XTest delay is in milliseconds: the release comes 50 ms after the press.
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, 50);
    XCloseDisplay(d);
}

void XEmbedTray::press_keys(const std::vector<std::string>& keysyms) {
    Display* d = XOpenDisplay(nullptr);
    for (const auto& name : keysyms) {
        KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
        // Each key goes down 100 ms after the previous event and comes up 30 ms later.
        XTestFakeKeyEvent(d, code, True, 100);
        XTestFakeKeyEvent(d, code, False, 30);
    }
    // Closing the display flushes the queued fake events.
    XCloseDisplay(d);
}

}  // namespace support
