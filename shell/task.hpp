#pragma once
// The task runner for asynchronous commands: one thread per task, so a task that blocks
// (waiting for a lock, a slow download) never delays another. Answers reach the page on the
// main thread through the Invocation.
#include <functional>

#include "shell/invocation.hpp"

namespace shell {

// Starts body on a new detached thread. False when no thread could be made.
bool spawn_task(std::function<void()> body);

// Runs body as a task and answers inv with its result. An exception escaping body becomes
// the rejection "task failed: " and its description.
void run_command_task(Invocation inv, std::function<CommandResult()> body);

}  // namespace shell
