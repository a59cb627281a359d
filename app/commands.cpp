#include "app/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "app/connect.hpp"
#include "app/http.hpp"
#include "app/openable_url.hpp"
#include "app/quit.hpp"
#include "app/subscription.hpp"
#include "app/update.hpp"
#include "engine/process.hpp"
#include "shell/command_args.hpp"

namespace app {
namespace {

using Runner = std::function<void(shell::AppHandle&, shell::Invocation&)>;

void run_status(shell::AppHandle& app, shell::Invocation& call) {
    auto state = app.state<AppState>();
    if (!state) return call.reject("command status: the application is not set up");
    reply_status(call, status(*state->engine_state));
}

void run_open_url(shell::AppHandle&, shell::Invocation& call) {
    open_url(shell::string_arg(call.command(), call.args(), "url"));
    call.resolve_null();
}

void run_quit_app(shell::AppHandle& app, shell::Invocation& call) {
    quit_app(app);
    call.resolve_null();
}

// The task-run commands read their arguments here and take the call into a task.
const std::map<std::string, Runner, std::less<>>& commands() {
    static const std::map<std::string, Runner, std::less<>> table = {
        {"status", run_status},
        {"open_url", run_open_url},
        {"quit_app", run_quit_app},
        {"check_update", run_check_update},
        {"install_update", run_install_update},
        {"http", run_http},
        {"connect", run_connect},
        {"disconnect", run_disconnect},
        {"load_subscription", run_load_subscription},
    };
    return table;
}

}  // namespace

bool dispatch_command(shell::AppHandle app, shell::Invocation& call) {
    auto it = commands().find(call.command());
    if (it == commands().end()) return false;
    try {
        it->second(app, call);
    } catch (const shell::ArgumentError& e) {
        call.reject(e.what());
    }
    return true;
}

StatusValues status(SharedEngine& engine) {
    std::lock_guard lock(engine.mutex);  // held while which runs, as connect holds it
    if (engine.poisoned) {
        // The state was left half changed by a failed engine call: nothing true can be told.
        std::fputs("status: the engine state lock is poisoned by an earlier failure\n", stderr);
        std::abort();
    }
    StatusValues v;
    v.state = static_cast<std::uint8_t>(engine.state.state);
    v.mode = static_cast<std::uint8_t>(engine.state.mode);
    v.can_elevate = engine::run_ok("which", {"pkexec"});
    return v;
}

nlohmann::ordered_json status_reply(const StatusValues& v) {
    const char* state = v.state == 1 ? "connecting" : v.state == 2 ? "connected" : "disconnected";
    return nlohmann::ordered_json{{"state", state}, {"mode", (v.mode & 1) ? "tun" : "proxy"},
                                  {"can_elevate", v.can_elevate}};
}

void reply_status(shell::Invocation& call, const StatusValues& values) { call.resolve(status_reply(values)); }

void open_url(const std::string& url) {
    if (!openable_url(url)) return;  // answered null all the same, like any text that is no address
    auto child = engine::new_command("xdg-open").arg(url).spawn();
    if (!child.ok()) return;  // a missing opener is not reported
    // Reaped on a thread of its own so that no zombie stays behind; nobody waits for it.
    try {
        std::thread([c = std::move(child.value())]() mutable { c.wait(); }).detach();
    } catch (const std::system_error&) {
        child.value().detach();
    }
}

void quit_app(shell::AppHandle app) { request_quit(std::move(app)); }

}  // namespace app
