#pragma once
// Ends that come from outside the application rather than from its own menu or page: a
// termination signal (a logout, a service manager, Ctrl+C) and the loss of the display.
// Either way the program still has to take down what it set up on the machine.
#include <functional>

#include "shell/app.hpp"

namespace shell {

// SIGTERM, SIGINT and SIGHUP run `handler` on the main thread through the event loop; the
// signal handler itself only wakes the loop. Install once the application is built.
void on_termination_signals(const AppHandle& app, std::function<void(AppHandle)> handler);

// When the connection to the X display breaks, `handler` runs on the thread that found out
// (the main thread) with the event loop stopped for good: it must end the process itself.
// Should it return, the process ends with status 1 as before. Without an X display nothing is
// installed. Install once the application is built (the display is open then).
void on_display_lost(const AppHandle& app, std::function<void(AppHandle)> handler);

}  // namespace shell
