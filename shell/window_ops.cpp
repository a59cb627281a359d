/*
 * Maps each operation name a page may call to a function that takes the application, the calling
 * window and the call's JSON arguments, and runs the one named. run_window_operation looks the
 * name up in one static table, answers a failure for an unknown name or a window whose GTK window
 * is gone, and turns an ArgumentError from the argument readers into a failure text. Actions
 * answer null. Queries answer JSON read from GTK's state or from the window's configuration.
 * Operations that the configuration forbids answer a refusal.
 */
#include "shell/window_ops.hpp"

#include <functional>
#include <map>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_core.hpp"
#include "shell/command_args.hpp"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;
using Op = std::function<CommandResult(AppCore&, Window&, const nlohmann::json&)>;

// The GDK window exists only once the widget is realized. Before that the state is zero, so the
// minimized and fullscreen queries answer false.
GdkWindowState gdk_state(Window& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

CommandResult flag(bool b) { return CommandResult::json(Json(b)); }

CommandResult size(int w, int h) { return CommandResult::json(Json{{"width", w}, {"height", h}}); }

// Example: refused("window:minimize", "the window is not minimizable") gives "operation
// window:minimize refused: the window is not minimizable".
CommandResult refused(const std::string& name, const char* why) {
    return CommandResult::failure("operation " + name + " refused: " + why);
}

// Wraps a Window member that takes no arguments into an operation that ignores its arguments and
// answers null.
Op action(void (Window::*fn)()) {
    return [fn](AppCore&, Window& w, const nlohmann::json&) {
        (w.*fn)();
        return CommandResult::null();
    };
}

// std::less<> lets find take the caller's string_view without building a std::string. The table is
// built on the first call and shared by every window after that.
const std::map<std::string, Op, std::less<>>& operations() {
    static const std::map<std::string, Op, std::less<>> ops = {
        // events
        {"event:listen", [](AppCore&, Window&, const nlohmann::json& a) {
             // The event name is read only to check the arguments. Its value is discarded, and
             // nothing else happens here.
             string_arg("event:listen", a, "event");
             return CommandResult::null();
         }},
        {"event:unlisten", [](AppCore&, Window&, const nlohmann::json& a) {
             string_arg("event:unlisten", a, "event");
             return CommandResult::null();
         }},
        {"event:emit", [](AppCore& app, Window&, const nlohmann::json& a) {
             std::string event = string_arg("event:emit", a, "event");
             auto it = a.find("payload");
             // An empty target goes to AppCore::emit. A missing payload is sent as the JSON text
             // null.
             app.emit({}, event, it == a.end() ? "null" : it->dump());
             return CommandResult::null();
         }},
        {"event:emit_to", [](AppCore& app, Window&, const nlohmann::json& a) {
             std::string target = string_arg("event:emit_to", a, "target");
             std::string event = string_arg("event:emit_to", a, "event");
             auto it = a.find("payload");
             // An empty target is skipped, so emit_to never passes the empty target that
             // event:emit uses.
             if (!target.empty()) app.emit(target, event, it == a.end() ? "null" : it->dump());
             return CommandResult::null();
         }},
        // window actions
        {"window:close", action(&Window::close)},
        {"window:hide", action(&Window::hide)},
        {"window:show", action(&Window::show)},
        {"window:unminimize", action(&Window::unminimize)},
        {"window:set_focus", action(&Window::focus)},
        {"window:minimize", [](AppCore&, Window& w, const nlohmann::json&) {
             // The refusal comes from the window's configuration, whatever GTK itself would allow.
             if (!w.config().minimizable) return refused("window:minimize", "the window is not minimizable");
             w.minimize();
             return CommandResult::null();
         }},
        {"window:toggle_maximize", [](AppCore&, Window& w, const nlohmann::json&) {
             // Maximizing is refused unless the window is both maximizable and resizable.
             if (!w.config().maximizable || !w.config().resizable)
                 return refused("window:toggle_maximize", "the window is not maximizable");
             w.toggle_maximize();
             return CommandResult::null();
         }},
        {"window:start_dragging", [](AppCore&, Window& w, const nlohmann::json&) {
             // Window::start_dragging is false when no button press was ever seen on the page.
             if (!w.start_dragging()) return refused("window:start_dragging", "no mouse button is held on the page");
             return CommandResult::null();
         }},
        {"window:set_size", [](AppCore&, Window& w, const nlohmann::json& a) {
             auto width = unsigned_arg("window:set_size", a, "width");
             auto height = unsigned_arg("window:set_size", a, "height");
             // Each size is capped at 32768 (1 << 15) before the int cast. A huge argument such as
             // 4294967296 becomes 32768 instead of wrapping to zero or a negative int.
             gtk_window_resize(w.gtk_window(), static_cast<int>(std::min<std::uint64_t>(width, 1 << 15)),
                               static_cast<int>(std::min<std::uint64_t>(height, 1 << 15)));
             return CommandResult::null();
         }},
        {"window:set_position", [](AppCore&, Window& w, const nlohmann::json& a) {
             // Coordinates are read as unsigned and capped at 32768 in the same way as the size.
             auto x = unsigned_arg("window:set_position", a, "x");
             auto y = unsigned_arg("window:set_position", a, "y");
             gtk_window_move(w.gtk_window(), static_cast<int>(std::min<std::uint64_t>(x, 1 << 15)),
                             static_cast<int>(std::min<std::uint64_t>(y, 1 << 15)));
             return CommandResult::null();
         }},
        // window queries
        {"window:list", [](AppCore& app, Window&, const nlohmann::json&) {
             Json labels = Json::array();
             // Only windows that still have a GTK window are listed, which matches the check that
             // run_window_operation makes on the caller.
             for (const auto& w : app.windows)
                 if (w->gtk_window()) labels.push_back(w->label());
             return CommandResult::json(labels);
         }},
        {"window:title", [](AppCore&, Window& w, const nlohmann::json&) {
             // GTK gives null for a window with no title, and the page then gets an empty string.
             const char* t = gtk_window_get_title(w.gtk_window());
             return CommandResult::json(Json(t ? t : ""));
         }},
        {"window:scale_factor", [](AppCore&, Window& w, const nlohmann::json&) {
             return CommandResult::json(Json(gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()))));
         }},
        {"window:inner_size", [](AppCore&, Window& w, const nlohmann::json&) {
             GtkAllocation a;
             // The inner size is the web view's allocation, which leaves out the window's
             // decorations. outer_size asks GTK for the window's own size instead.
             gtk_widget_get_allocation(GTK_WIDGET(w.web_view()), &a);
             return size(a.width, a.height);
         }},
        {"window:outer_size", [](AppCore&, Window& w, const nlohmann::json&) {
             int width = 0, height = 0;
             gtk_window_get_size(w.gtk_window(), &width, &height);
             return size(width, height);
         }},
        {"window:outer_position", [](AppCore&, Window& w, const nlohmann::json&) {
             int x = 0, y = 0;
             gtk_window_get_position(w.gtk_window(), &x, &y);
             return CommandResult::json(Json{{"x", x}, {"y", y}});
         }},
        {"window:is_maximized", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gtk_window_is_maximized(w.gtk_window()));
         }},
        {"window:is_minimized", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED);
         }},
        {"window:is_fullscreen", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
         }},
        {"window:is_focused", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gtk_window_is_active(w.gtk_window()));
         }},
        {"window:is_visible", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())));
         }},
        {"window:is_decorated", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gtk_window_get_decorated(w.gtk_window()));
         }},
        {"window:is_resizable", [](AppCore&, Window& w, const nlohmann::json&) {
             return flag(gtk_window_get_resizable(w.gtk_window()));
         }},
        {"window:is_maximizable", [](AppCore&, Window& w, const nlohmann::json&) { return flag(w.config().maximizable); }},
        {"window:is_minimizable", [](AppCore&, Window& w, const nlohmann::json&) { return flag(w.config().minimizable); }},
        {"window:is_closable", [](AppCore&, Window& w, const nlohmann::json&) { return flag(w.config().closable); }},
        // application
        {"app:name", [](AppCore& app, Window&, const nlohmann::json&) {
             return CommandResult::json(Json(app.context->package.name));
         }},
        {"app:version", [](AppCore& app, Window&, const nlohmann::json&) {
             return CommandResult::json(Json(app.context->package.version.text()));
         }},
        {"app:identifier", [](AppCore& app, Window&, const nlohmann::json&) {
             return CommandResult::json(Json(app.context->identity.identifier));
         }},
    };
    return ops;
}

}  // namespace

CommandResult run_window_operation(AppCore& app, Window& caller, std::string_view name, const nlohmann::json& args) {
    const auto& ops = operations();
    auto it = ops.find(name);
    if (it == ops.end()) return CommandResult::failure("operation " + std::string(name) + " is not supported");
    // The name is checked before the window, so an unknown name sent from a window that is gone is
    // reported as unsupported.
    if (!caller.gtk_window()) return CommandResult::failure("operation " + std::string(name) + ": the window is gone");
    // Only ArgumentError is turned into a failure text. Any other exception leaves this function.
    try {
        return it->second(app, caller, args);
    } catch (const ArgumentError& e) {
        return CommandResult::failure(e.what());
    }
}

}  // namespace shell
