#include "app/quit.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/update.hpp"
#include "engine/log.hpp"
#include "engine/tunnel.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"

namespace app {

std::atomic<bool> QUITTING{false};

namespace {

// Whether the quit's work (stop, clean-up, log line) is done, for an end that waits for it.
std::mutex work_mutex;
std::condition_variable work_finished;
bool work_done = false;

[[noreturn]] void spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

// A start made from now on would hand over to an instance on its way out and end, leaving
// none: it waits for this one to end instead.
void make_later_starts_wait(const shell::AppHandle& app) {
    if (auto* guard = app.component<shell::SingleInstance>()) guard->set_closing();
}

std::filesystem::path quit_core_dir(const shell::AppHandle& app) {
    if (auto state = app.state<AppState>()) return state->core_dir;
    return {};
}

void start_watchdog(const std::filesystem::path& core_dir) {
    try {
        std::thread(exit_watchdog, core_dir).detach();
    } catch (const std::system_error&) {
        spawn_failed();
    }
}

// A poisoned state is left as it is. The quit stops whatever the record says; the wind-down
// only a record that is up again, from a connect that got in after the quit's stop.
void stop_engine(SharedEngine& engine, bool only_when_up = false) {
    std::lock_guard lock(engine.mutex);
    if (engine.poisoned || (only_when_up && engine.state.state == engine::ConnectionState::disconnected)) return;
    engine::engine_stop(engine.state);
}

// An update's download does not outlive the process that ends: its thread is not waited
// for, so its partial file goes here, before the engine's stop, which may take long.
void end_downloads() {
    stop_installs();
    shell::discard_pending_downloads();
}

void quit_work(const shell::AppHandle& app, const std::filesystem::path& core_dir) {
    end_downloads();
    if (auto state = app.state<AppState>()) stop_engine(*state->engine_state);
    engine::cleanup_stale_at_quit(core_dir);
    engine::engine_log("--- выход ---");
    std::lock_guard lock(work_mutex);
    work_done = true;
    work_finished.notify_all();
}

}  // namespace

void request_quit(shell::AppHandle app) {
    if (QUITTING.exchange(true)) return;
    make_later_starts_wait(app);
    std::filesystem::path core_dir = quit_core_dir(app);
    // The watchdog first: its 30 seconds run from the request even when the worker is late.
    start_watchdog(core_dir);
    try {
        std::thread(exit_worker, std::move(app), core_dir).detach();
    } catch (const std::system_error&) {
        spawn_failed();
    }
}

void exit_worker(shell::AppHandle app, std::filesystem::path core_dir) {
    quit_work(app, core_dir);
    app.exit(0);
}

void exit_watchdog(std::filesystem::path core_dir) {
    timespec left{30, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    engine::engine_log("выход затянулся — закрываемся принудительно");
    end_downloads();
    engine::cleanup_stale_at_quit(core_dir);
    std::fflush(nullptr);
    _exit(0);
}

void quit_at_once(shell::AppHandle app, int code) {
    const bool under_way = QUITTING.exchange(true);
    if (!under_way) {
        make_later_starts_wait(app);
        std::filesystem::path core_dir = quit_core_dir(app);
        start_watchdog(core_dir);
        quit_work(app, core_dir);
    } else {
        std::unique_lock lock(work_mutex);
        work_finished.wait(lock, [] { return work_done; });
    }
    std::fflush(nullptr);
    _exit(under_way ? 0 : code);  // a quit already asked for ends as every quit does
}

void stop_engine_at_wind_down(shell::AppHandle app) {
    if (auto state = app.state<AppState>()) stop_engine(*state->engine_state, true);
}

}  // namespace app
