#pragma once
// The GUI harness as the program sets itself up: setup_app and dispatch_command, and where
// that setup puts app.log under the test's private XDG_DATA_HOME.
#include <cstdlib>
#include <filesystem>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "tests/shell/harness.hpp"

namespace app_test {

inline harness::Options program() {
    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    return o;
}

inline std::filesystem::path app_log() {
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "app.log";
}

}  // namespace app_test
