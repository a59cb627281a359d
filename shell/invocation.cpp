/*
 * Answers a page's call at most once, and the destructor rejects any call left unanswered.
 */
#include "shell/invocation.hpp"

namespace shell {

Invocation::Invocation(std::string command, nlohmann::json args, std::string window_label, Deliver deliver)
    : command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      deliver_(std::make_unique<Deliver>(std::move(deliver))) {}

Invocation::~Invocation() {
    if (deliver_ && *deliver_) answer(CommandResult::failure("command " + command_ + " ended without an answer"));
}

void Invocation::answer(CommandResult result) {
    if (!deliver_ || !*deliver_) return;
    // Cleared after the move because a moved-from std::function need not be empty; later answers
    // and the destructor then see the call as answered.
    Deliver d = std::move(*deliver_);
    *deliver_ = nullptr;
    d(std::move(result));
}

}  // namespace shell
