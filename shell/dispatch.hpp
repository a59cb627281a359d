#pragma once
// The one way onto the main thread: every closure that touches GTK or WebKit from elsewhere
// goes through dispatch().
#include <functional>

namespace shell {

// Runs fn once on the main context (the GTK main loop). Safe from any thread; the closure
// is freed by the idle source's destroy-notify, also when the loop never runs it.
void dispatch(std::function<void()> fn);

}  // namespace shell
