#include "shell/task.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace shell {

bool spawn_task(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void run_command_task(Invocation inv, std::function<CommandResult()> body) {
    // Shared so that the invocation can still be answered here when no thread can be made.
    auto call = std::make_shared<Invocation>(std::move(inv));
    bool started = spawn_task([call, body = std::move(body)] {
        try {
            call->answer(body());
        } catch (const std::exception& e) {
            call->reject(std::string("task failed: ") + e.what());
        } catch (...) {
            call->reject("task failed: unknown error");
        }
    });
    if (!started) call->reject("task failed: no thread could be started");
}

}  // namespace shell
