#pragma once
// One started child process. The handle owns it: destroying a handle that still holds a
// process kills it with SIGKILL and reaps it, so no path through the program leaves a
// stray core or bridge behind. detach() gives that up for programs the caller means to
// leave running (xdg-open).
#include <sys/types.h>

#include <optional>

namespace engine {

class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running_handle() const { return pid_ > 0 && !reaped_; }

    // SIGKILL, unless the process is already known to have ended and been reaped.
    void kill();
    // Waits for the end and reaps; returns the raw wait status, or nothing on error.
    std::optional<int> wait();
    // Reaps without blocking: the raw wait status once the process has ended, else nothing.
    // An error of the check also gives nothing.
    std::optional<int> try_wait();
    // Forgets the process without killing or reaping it; returns its pid.
    pid_t detach();

private:
    void kill_and_reap();
    void forget_reaped_elsewhere();
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;  // none when another waiter reaped it
};

}  // namespace engine
