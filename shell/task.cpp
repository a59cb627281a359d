#include "shell/task.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "shell/app.hpp"

namespace shell {

TaskRunner::TaskRunner() : book_(std::make_shared<Book>()) {}

bool TaskRunner::spawn(std::function<void()> body) const {
    ++book_->live;
    try {
        std::thread([book = book_, body = std::move(body)]() mutable {
            body();
            // What the task holds goes before it counts as ended.
            body = nullptr;
            --book->live;
        }).detach();
        return true;
    } catch (const std::system_error&) {
        --book_->live;
        return false;
    }
}

void TaskRunner::run_command(Invocation inv, std::function<CommandResult()> body) const {
    // Shared so that the invocation can still be answered here when no thread can be made.
    auto call = std::make_shared<Invocation>(std::move(inv));
    bool started = spawn([call, body = std::move(body), book = book_]() mutable {
        CommandResult result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = CommandResult::failure(std::string("task failed: ") + e.what());
        } catch (...) {
            result = CommandResult::failure("task failed: unknown error");
        }
        // Whatever the body held (the application's state among it) goes here, while the
        // application still runs or after it has wound down: never with an answer in flight.
        body = nullptr;
        if (book->closed) call->drop();
        else call->answer(std::move(result));
    });
    if (!started) call->reject("task failed: no thread could be started");
}

void run_command_task(const AppHandle& app, Invocation inv, std::function<CommandResult()> body) {
    app.tasks().run_command(std::move(inv), std::move(body));
}

}  // namespace shell
