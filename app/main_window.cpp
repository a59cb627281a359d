#include "app/main_window.hpp"

#include "app/quit.hpp"
#include "app/setup.hpp"

namespace app {
namespace {

// Each step on its own: a window manager that refuses one still gets the next.
void bring_to_front(shell::Window& window) {
    window.show();
    window.unminimize();
    window.focus();
}

}  // namespace

void on_main_window_event(shell::AppHandle app, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    if (QUITTING.load()) return;  // the quit is under way: let the window close
    event.prevent_close();
    bring_to_front(window);
    app.emit("close-requested", "null");
}

void show_main_window(const shell::AppHandle& app) {
    if (shell::Window* window = find_main_window(app)) bring_to_front(*window);
}

void on_second_instance(shell::AppHandle app, std::vector<std::string>, std::string) { show_main_window(app); }

}  // namespace app
