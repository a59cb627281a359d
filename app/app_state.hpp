#pragma once
// The one record the program keeps for its whole run, registered with the shell as managed
// state by setup_app. Nothing of it is stored on disk.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/server_list.hpp"

namespace app {

// EngineState behind its mutex; shared with the blocking tasks and the quit path.
struct SharedEngine {
    std::mutex mutex;
    engine::EngineState state;
    SharedEngine(std::filesystem::path core_dir, std::filesystem::path log_dir)
        : state(std::move(core_dir), std::move(log_dir)) {}
};

struct AppState {
    std::filesystem::path core_dir;
    std::shared_ptr<SharedEngine> engine_state;
    std::mutex servers_mutex;
    std::vector<engine::ServerEntry> servers;  // of the last successful subscription load
};

}  // namespace app
