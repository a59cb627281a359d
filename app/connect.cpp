#include "app/connect.hpp"

#include <exception>

#include "app/quit.hpp"
#include "engine/log.hpp"
#include "shell/command_args.hpp"
#include "shell/task.hpp"

namespace app {
namespace {

// An exception out of the engine work is a failed task: the page gets a text that names
// the task and carries the error.
template <class F>
shell::CommandResult blocking_task(const char* name, F&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return shell::CommandResult::failure(std::string("task ") + name + " failed: " + e.what());
    } catch (...) {
        return shell::CommandResult::failure(std::string("task ") + name + " failed: unknown error");
    }
}

std::shared_ptr<AppState> app_state_or_reject(shell::AppHandle& app, shell::Invocation& call) {
    auto state = app.state<AppState>();
    if (!state) call.reject("command " + call.command() + ": the application is not set up");
    return state;
}

}  // namespace

engine::Status connect_blocking(engine::ServerEntry server, std::shared_ptr<SharedEngine> engine, bool tun) {
    return with_engine(*engine, [&](engine::EngineState& s) {
        // Asked under the lock that the quit's stop takes: a connect let in after that stop
        // would switch the proxy on until the wind-down switched it off again.
        if (QUITTING.load()) {
            engine::engine_log(std::string("отказ: ") + kQuittingText);
            return engine::Status::failure(kQuittingText);
        }
        return engine::engine_connect(s, server, tun);
    });
}

void disconnect_blocking(std::shared_ptr<SharedEngine> engine) {
    with_engine(*engine, [](engine::EngineState& s) { engine::engine_stop(s); });
}

shell::CommandResult connect(AppState& state, std::uint64_t index, bool tun, EngineTurn& turn) {
    engine::ServerEntry server;
    {
        std::lock_guard lock(state.servers_mutex);  // for the copy only
        if (index >= state.servers.size()) return shell::CommandResult::failure(kNoServerText);
        server = state.servers[index];
    }
    std::shared_ptr<SharedEngine> engine = state.engine_state;
    return blocking_task("connect_blocking", [&] {
        turn.wait();
        engine::Status st = connect_blocking(std::move(server), engine, tun);
        return st ? shell::CommandResult::null() : shell::CommandResult::failure(st.error());
    });
}

shell::CommandResult disconnect(AppState& state, EngineTurn& turn) {
    std::shared_ptr<SharedEngine> engine = state.engine_state;
    return blocking_task("disconnect_blocking", [&] {
        turn.wait();
        disconnect_blocking(engine);
        return shell::CommandResult::null();
    });
}

void run_connect(shell::AppHandle& app, shell::Invocation& call) {
    std::uint64_t index = shell::unsigned_arg(call.command(), call.args(), "index");
    bool tun = shell::bool_arg(call.command(), call.args(), "tun");
    auto state = app_state_or_reject(app, call);
    if (!state) return;
    // The place in the queue is taken here, on the main thread, so that connects and
    // disconnects reach the engine in the order the page sent them.
    auto turn = std::make_shared<EngineTurn>(state->engine_state->turns);
    shell::run_command_task(app, std::move(call),
                            [state, index, tun, turn] { return connect(*state, index, tun, *turn); });
}

void run_disconnect(shell::AppHandle& app, shell::Invocation& call) {
    auto state = app_state_or_reject(app, call);
    if (!state) return;
    auto turn = std::make_shared<EngineTurn>(state->engine_state->turns);
    shell::run_command_task(app, std::move(call), [state, turn] { return disconnect(*state, *turn); });
}

}  // namespace app
