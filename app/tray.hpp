#pragma once
// The tray's menu and icon handlers. Main thread.
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace app {

// The four items, in this order: open, connect, disconnect, quit.
std::vector<shell::TrayMenuItem> tray_menu_items();
// Builds the tray icon `main` with the menu and the two handlers.
void build_tray(shell::AppHandle app);

// open shows the window, connect and disconnect go to the page as "tray", quit quits;
// any other id does nothing.
void on_tray_menu(shell::AppHandle app, const shell::TrayMenuEvent& event);
// A left click, pressed or released, shows the window; nothing else does.
void on_tray_icon(shell::TrayIcon& tray, const shell::TrayIconEvent& event);
// Sends "tray" with the id as a JSON string to every listener.
void emit_tray_action(const shell::AppHandle& app, std::string_view id);

}  // namespace app
