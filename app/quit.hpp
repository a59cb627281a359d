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

}  // namespace app
