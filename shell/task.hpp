#pragma once
// The task runner for asynchronous commands: one thread per task, so a task that blocks
// (waiting for a lock, a slow download) never delays another. Answers reach the page on the
// main thread through the Invocation.
//
// The application owns its runner. Its tasks are never joined (a 30 s download must not hold
// up a quit), so the runner counts the ones still running, and once the application has
// wound down it drops their answers: no page is left to take them.
#include <atomic>
#include <functional>
#include <memory>

#include "shell/invocation.hpp"

namespace shell {

class AppHandle;

class TaskRunner {
public:
    TaskRunner();
    // Starts body on a new detached thread. False when no thread could be made.
    bool spawn(std::function<void()> body) const;
    // Runs body as a task and answers inv with its result. An exception escaping body becomes
    // the rejection "task failed: " and its description.
    void run_command(Invocation inv, std::function<CommandResult()> body) const;
    // Tasks started and not yet ended.
    int live() const { return book_->live.load(); }
    // From now on answers are dropped unsent. Main thread, at the wind-down.
    void close() const { book_->closed = true; }

private:
    // Shared with every task, which may outlive the runner's owner.
    struct Book {
        std::atomic<int> live{0};
        std::atomic<bool> closed{false};
    };
    std::shared_ptr<Book> book_;
};

// On the application's own runner.
void run_command_task(const AppHandle& app, Invocation inv, std::function<CommandResult()> body);

}  // namespace shell
