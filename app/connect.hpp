#pragma once
// The page's connect and disconnect: a copy of the chosen server taken under the list's
// lock, then the engine work under the engine's lock, on the command's own task thread.
#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "engine/result.hpp"
#include "engine/server_list.hpp"
#include "shell/app.hpp"

namespace app {

inline constexpr const char* kNoServerText = "сервер не выбран";
// The reply of a connect that would begin after the quit had begun.
inline constexpr const char* kQuittingText = "программа закрывается, подключение не начато";

// engine_connect with the engine locked, unless the quit has begun; throws when the lock is
// poisoned.
engine::Status connect_blocking(engine::ServerEntry server, std::shared_ptr<SharedEngine> engine, bool tun);
// engine_stop with the engine locked; throws when the lock is poisoned.
void disconnect_blocking(std::shared_ptr<SharedEngine> engine);

// The bodies as the tasks run them (turn: the caller's place in the engine's queue).
shell::CommandResult connect(AppState& state, std::uint64_t index, bool tun, EngineTurn& turn);
shell::CommandResult disconnect(AppState& state, EngineTurn& turn);

void run_connect(shell::AppHandle& app, shell::Invocation& call);
void run_disconnect(shell::AppHandle& app, shell::Invocation& call);

}  // namespace app
