#pragma once
// The setup hook: runs once on the main thread when the window `main` exists.
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace app {

std::optional<std::string> setup_app(shell::AppHandle app);
shell::Window* find_main_window(const shell::AppHandle& app);

}  // namespace app
