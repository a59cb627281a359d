/*
 * Starts openbox as a child process with its output discarded, and keeps the spawn error text when
 * that fails. The destructor acts only on a started child: it sends SIGTERM and then waits for it.
 * wait_ready opens its own connection to the default display and polls the root window's
 * _NET_SUPPORTING_WM_CHECK property until it holds one window or the timeout runs out.
 */
#include "support/openbox.hpp"

#include <signal.h>

#include <thread>

#include "engine/process.hpp"

// Last: its macros (None, Status, …) clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace support {

Openbox::Openbox() {
    auto started = engine::new_command("openbox")
                       .arg("--sm-disable")
                       .stdout_to(engine::Stdio::null())
                       .stderr_to(engine::Stdio::null())
                       .spawn();
    // On failure child_ stays empty, so running() is false and the destructor does nothing.
    if (started.ok()) child_ = std::move(started.value());
    else message_ = "openbox: " + started.error();
}

Openbox::~Openbox() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
}

bool Openbox::wait_ready(std::chrono::milliseconds timeout) const {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for at most one long of type WINDOW; data is non-null only when the property
        // exists.
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success && data) {
            ready = n == 1;
            XFree(data);
        }
        // Polls every 20 ms until the deadline.
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The connection is closed on both outcomes.
    XCloseDisplay(d);
    return ready;
}

}  // namespace support
