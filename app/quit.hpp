#pragma once
// The orderly quit: stop the engine, clean up, log, exit 0; a watchdog ends the process
// anyway 30 seconds after the request.
#include <atomic>
#include <filesystem>

#include "shell/app.hpp"

namespace app {

// Set once by request_quit; the main window's close hook lets closes through once set.
extern std::atomic<bool> QUITTING;

void request_quit(shell::AppHandle app);
void exit_worker(shell::AppHandle app, std::filesystem::path core_dir);
[[noreturn]] void exit_watchdog(std::filesystem::path core_dir);

// The quit for an end that cannot wait for the event loop (the display is gone): the
// worker's steps on the calling thread, under the same watchdog, or, when a quit is under
// way already, the wait for its worker; then the process ends with `code` (with 0 when the
// quit had been asked for before).
[[noreturn]] void quit_at_once(shell::AppHandle app, int code);

// A wind-down step, on the main thread: whatever a task connected after the quit's own stop
// is stopped here, so that no destructor on another thread is left with anything to undo.
void stop_engine_at_wind_down(shell::AppHandle app);

}  // namespace app
