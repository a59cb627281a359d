/*
 * Starts openbox as a child process with its output discarded, and records the reason if the spawn
 * fails. The destructor ends it with SIGTERM and a wait. wait_ready opens a display connection of
 * its own and polls the root window's EWMH check property until the manager has set it.
 */
#include "support/window_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace support {

WindowManager::WindowManager() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are reopened on /dev/null in the child, so openbox's messages stay out
    // of the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    int err = posix_spawnp(&pid_, "openbox", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        message_ = std::string("cannot start openbox: ") + std::strerror(err);
        // A pid_ of -1 makes running() false and the destructor return at once.
        pid_ = -1;
    }
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaping after SIGTERM leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
}

bool WindowManager::wait_ready(std::chrono::milliseconds timeout) const {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // This timeout is used as given; it is not passed through support::scaled.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success && data) {
            // Ready means the root's _NET_SUPPORTING_WM_CHECK holds exactly one window id; until
            // the manager sets it, no item is read.
            ready = n == 1;
            XFree(data);
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    return ready;
}

}  // namespace support
