#include "app/config/packaged_context.hpp"

namespace app {

shell::WindowConfig main_window_config() {
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 430;
    w.height = 740;
    w.min_width = 400;
    w.min_height = 640;
    w.center = true;
    w.decorations = false;  // the page draws its own title bar and drag region
    w.dark_theme = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.visible = w.focus = true;
    w.fullscreen = w.maximized = false;
    w.shadow = true;
    w.zoom_hotkeys = false;
    w.incognito = false;  // the page's stored choices live in local storage
    return w;
}

}  // namespace app
