#pragma once
// The shell's own operations that a page may call through the bridge, once the access list
// has allowed them. Operations are named "group:operation".
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/invocation.hpp"

namespace shell {

class AppCore;
class Window;

// Runs one operation for the calling window. Unknown names answer a failure text.
CommandResult run_window_operation(AppCore& app, Window& caller, std::string_view name, const nlohmann::json& args);

}  // namespace shell
