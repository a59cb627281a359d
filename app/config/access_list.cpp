/*
 * Builds the access list: one grant that lets the window labelled "main" call a fixed set of shell
 * operations. The operation names sit in one array per group. `add` copies each array, in order,
 * into the grant's operation list, and `access_list` wraps that single grant.
 */
#include "app/config/packaged_context.hpp"

namespace app {
namespace {

// The standard ("default") operation set of each group, as the shell names them. Only the
// ones the shell implements can succeed; the others are granted but answer "not supported".
const char* const kApplication[] = {
    "app:name", "app:version", "app:identifier", "app:shell_version", "app:package_kind",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener"};
const char* const kEvents[] = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
const char* const kImages[] = {"image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size"};
const char* const kMenus[] = {
    "menu:new", "menu:default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
    "menu:remove_at", "menu:items", "menu:get", "menu:popup", "menu:text", "menu:set_text",
    "menu:is_enabled", "menu:set_enabled", "menu:is_checked", "menu:set_checked", "menu:set_accelerator",
    "menu:set_icon", "menu:set_native_icon", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:set_as_help_menu"};
const char* const kPaths[] = {"path:resolve_directory", "path:resolve", "path:normalize", "path:join",
                              "path:dirname", "path:extname", "path:basename", "path:is_absolute"};
const char* const kResources[] = {"resources:close"};
const char* const kTray[] = {
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_menu", "tray:set_tooltip", "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path",
    "tray:set_show_menu_on_left_click", "tray:set_menu_on_left_click"};
const char* const kWebView[] = {"webview:list", "webview:position", "webview:size", "webview:toggle_devtools"};
// This standard window set only asks questions, apart from toggle_maximize. Close, hide, minimize,
// show and dragging are granted through `kWindowAdded` below.
const char* const kWindowStandard[] = {
    "window:list", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized",
    "window:is_maximized", "window:is_focused", "window:is_decorated", "window:is_resizable",
    "window:is_maximizable", "window:is_minimizable", "window:is_closable", "window:is_visible",
    "window:is_enabled", "window:title", "window:theme", "window:is_always_on_top",
    "window:current_monitor", "window:primary_monitor", "window:monitor_from_point",
    "window:available_monitors", "window:cursor_position", "window:activity_name",
    "window:scene_identifier", "window:toggle_maximize"};
// Beyond the standard sets: what the page's title bar and exit dialog need.
const char* const kWindowAdded[] = {"window:close", "window:hide", "window:minimize", "window:show",
                                    "window:start_dragging"};

// The array is taken by reference, so N is deduced from each table's own length and no count is
// kept beside it. Names are appended in the table's order, and duplicates are not removed.
template <std::size_t N>
void add(std::vector<std::string>& to, const char* const (&ops)[N]) {
    to.insert(to.end(), std::begin(ops), std::end(ops));
}

}  // namespace

shell::AccessList access_list() {
    shell::Grant grant;
    // This matches the label set in `main_window_config`. A window with any other label gets none
    // of these operations.
    grant.windows = {"main"};
    // The groups go into the list in the order of these calls: application names first and the
    // added window operations last.
    add(grant.operations, kApplication);
    add(grant.operations, kEvents);
    add(grant.operations, kImages);
    add(grant.operations, kMenus);
    add(grant.operations, kPaths);
    add(grant.operations, kResources);
    add(grant.operations, kTray);
    add(grant.operations, kWebView);
    add(grant.operations, kWindowStandard);
    add(grant.operations, kWindowAdded);
    return shell::AccessList{{grant}};
}

}  // namespace app
