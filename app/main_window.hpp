#pragma once
// The main window's close hook, bringing the window to the front, and the hand-over from a
// second start. Main thread only.
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace app {

// While the program is not quitting, a close of the window is cancelled, the window is
// brought to the front and the page gets "close-requested" (it asks: hide to the tray or quit).
void on_main_window_event(shell::AppHandle app, shell::Window& window, shell::WindowEvent& event);
// Shows, unminimizes and focuses the window `main`; nothing when there is none.
void show_main_window(const shell::AppHandle& app);
// The single-instance guard's callback: the arguments of the second start are not used.
void on_second_instance(shell::AppHandle app, std::vector<std::string> argv, std::string cwd);

}  // namespace app
