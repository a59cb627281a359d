/*
 * Builds the tray icon with its four-item menu and routes tray events. A menu id either shows the
 * main window, goes to the page as a "tray" event, or requests quit, and a left click on the icon
 * also shows the window.
 */
#include "app/tray.hpp"

#include <nlohmann/json.hpp>

#include "app/config/packaged_context.hpp"
#include "app/main_window.hpp"
#include "app/quit.hpp"

namespace app {

std::vector<shell::TrayMenuItem> tray_menu_items() {
    return {
        {"open", "Открыть", true},
        {"connect", "Подключиться", true},
        {"disconnect", "Отключиться", true},
        {"quit", "Выход", true},
    };
}

void build_tray(shell::AppHandle app) {
    shell::TrayIconConfig config;
    config.id = "main";
    config.icon = app.default_window_icon();
    // With no default icon this throws before any tray is built.
    if (!config.icon) throw shell::Error("the application has no default window icon");
    config.tooltip = std::string(kProductName);
    config.menu = tray_menu_items();
    // This keeps a left click from opening the menu, so it reaches on_tray_icon, which shows the
    // window.
    config.menu_on_left_click = false;
    config.on_menu = on_tray_menu;
    config.on_icon = on_tray_icon;
    shell::TrayIcon::build(std::move(app), std::move(config));
}

void on_tray_menu(shell::AppHandle app, const shell::TrayMenuEvent& event) {
    if (event.id == "connect" || event.id == "disconnect") emit_tray_action(app, event.id);
    else if (event.id == "open") show_main_window(app);
    else if (event.id == "quit") request_quit(std::move(app));
}

void on_tray_icon(shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayIconEvent::Button::left)
        show_main_window(tray.app());
}

void emit_tray_action(const shell::AppHandle& app, std::string_view id) {
    // The id is dumped as a JSON string, so connect arrives as the quoted text "connect".
    app.emit("tray", nlohmann::json(std::string(id)).dump());
}

}  // namespace app
