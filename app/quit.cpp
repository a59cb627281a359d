#include "app/quit.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_state.hpp"
#include "engine/log.hpp"
#include "engine/tunnel.hpp"

namespace app {

std::atomic<bool> QUITTING{false};

namespace {

[[noreturn]] void spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

}  // namespace

void request_quit(shell::AppHandle app) {
    if (QUITTING.exchange(true)) return;
    std::filesystem::path core_dir;
    if (auto state = app.state<AppState>()) core_dir = state->core_dir;
    // The watchdog first: its 30 seconds run from the request even when the worker is late.
    try {
        std::thread(exit_watchdog, core_dir).detach();
        std::thread(exit_worker, std::move(app), core_dir).detach();
    } catch (const std::system_error&) {
        spawn_failed();
    }
}

void exit_worker(shell::AppHandle app, std::filesystem::path core_dir) {
    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->engine_state->mutex);
        engine::engine_stop(state->engine_state->state);
    }
    engine::cleanup_stale(core_dir);
    engine::engine_log("--- выход ---");
    app.exit(0);
}

void exit_watchdog(std::filesystem::path core_dir) {
    timespec left{30, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    engine::engine_log("выход затянулся — закрываемся принудительно");
    engine::cleanup_stale(core_dir);
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace app
