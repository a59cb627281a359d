#pragma once
// The tray icon with its menu. On a desktop with a StatusNotifierWatcher on the session bus
// (KDE, GNOME with the AppIndicator extension, most panels) the icon is a StatusNotifierItem
// with a com.canonical.dbusmenu menu, both served over GDBus; it registers again whenever
// the watcher (re)appears. While there is no watcher, a GtkStatusIcon stands in for legacy
// XEmbed trays. Both deliver the same two kinds of event. Main thread only.
//
//   shell::TrayIcon::build(app, {.id = "main", .icon = pixbuf, .tooltip = "…", .menu = {...},
//                               .on_menu = ..., .on_icon = ...});
//
// The application keeps every tray icon it built until it shuts down.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayMenuEvent {
    std::string id;  // the chosen item's id
};

struct TrayRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
    std::string id;  // the tray icon's
    int x = 0, y = 0;  // where, on the screen, when the host says
    TrayRect rect;     // the icon's area, when the host says
};

class TrayIcon;

struct TrayIconConfig {
    std::string id;
    GdkPixbuf* icon = nullptr;  // borrowed; the tray keeps its own copies
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // Whether a left click opens the menu (then it is no icon event).
    bool menu_on_left_click = true;
    std::function<void(AppHandle, const TrayMenuEvent&)> on_menu;
    std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    // Throws Error when the configuration cannot make an icon (no image, items without ids
    // or with an id twice).
    static TrayIcon& build(AppHandle app, TrayIconConfig config);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const;
    AppHandle app() const;
    // Which face the icon shows now.
    bool registered_with_watcher() const;
    bool fallback_visible() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
