#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "app/config/packaged_context.hpp"
#include "app/main_window.hpp"
#include "app/quit.hpp"
#include "app/tray.hpp"
#include "app/setup_paths.hpp"
#include "app/update.hpp"
#include "engine/log.hpp"
#include "engine/private_file.hpp"
#include "engine/running_instance.hpp"
#include "engine/tunnel.hpp"
#include "shell/resource_dir.hpp"
#include "shell/user_data_dir.hpp"

namespace app {
namespace {

bool status_succeeds(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);  // follows links; any kind of file
}

}  // namespace

shell::Window* find_main_window(const shell::AppHandle& app) { return app.window("main"); }

std::optional<std::string> setup_app(shell::AppHandle app) {
    // 1. Core directory.
    auto candidates = core_dir_candidates(app.resource_dir(), shell::current_executable());
    std::filesystem::path core_dir = choose_core_dir(candidates, status_succeeds);

    // 2. Log directory, the person's alone; a failure to make it only silences the log.
    std::filesystem::path log_dir = shell::user_data_dir(kIdentifier);
    engine::make_private_dir(log_dir);

    // 3. Log path: from here on engine_log writes.
    if (!engine::log_path_slot()) engine::log_path_slot_init();
    engine::set_log_path(log_dir / "app.log");

    // Held for the process's life: a later start, from this path or any other, then leaves
    // this instance's core, tunnel and proxy alone. Without it the clean-ups below and at
    // the quit end nothing, and say why in the log.
    (void)engine::hold_instance_lock(log_dir);

    // 4. Banner, before cleanup_stale's own lines.
    for (const auto& line : banner_lines(core_dir)) engine::engine_log(line);

    // An update's download that a killed run left beside the AppImage.
    remove_abandoned_updates();

    // 5. What an earlier run left behind (may wait for an administrator prompt). The window
    //    keeps drawing and its page loading meanwhile; page calls wait until setup is done.
    app.run_off_main_thread([&] { engine::cleanup_stale_at_start(core_dir, log_dir); });

    // 6. State.
    auto state = std::make_shared<AppState>();
    state->core_dir = core_dir;
    state->engine_state = std::make_shared<SharedEngine>(core_dir, log_dir);
    app.manage(state);
    // Tasks are not waited for at the end, and one of them may hold the state last: the engine
    // is left stopped on this thread before the application goes.
    app.at_wind_down(stop_engine_at_wind_down);

    // 7, 8. The tray menu and icon; the shell keeps the icon for the application's life.
    if (!app.default_window_icon()) {
        std::fputs("the application has no default window icon\n", stderr);
        std::exit(1);
    }
    try {
        build_tray(app);
    } catch (const shell::Error& e) {
        return std::string("the tray icon: ") + e.what();
    }

    // 9. The close hook; without a window `main` closes are not intercepted.
    if (shell::Window* window = find_main_window(app)) {
        window->on_event([app, window](shell::WindowEvent& event) { on_main_window_event(app, *window, event); });
    }
    return std::nullopt;
}

}  // namespace app
