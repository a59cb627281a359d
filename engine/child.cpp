/*
 * Keeps a child process owned by one handle: moving passes the pid along and leaves -1 behind, so
 * only one destructor acts. Both waits record the raw status once and return it on later calls,
 * and ECHILD marks the process reaped elsewhere, after which no signal is sent.
 */
#include "engine/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace engine {

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_), status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The handle's current process is killed and reaped before it takes the other's, so none
        // is left running unowned.
        kill_and_reap();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = o.reaped_;
        status_ = o.status_;
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    if (!running_handle()) return;
    kill();
    wait();
}

void Child::kill() {
    if (!running_handle()) return;
    ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait() {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    int status = 0;
    pid_t r;
    // Retried only when a signal interrupts waitpid; any other error leaves r negative and returns
    // nothing.
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECHILD) forget_reaped_elsewhere();
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    status_ = status;
    return status;
}

std::optional<int> Child::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    int status = 0;
    // WNOHANG gives 0 while the process still runs, which fails the check below without marking it
    // reaped.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == ECHILD) forget_reaped_elsewhere();
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    status_ = status;
    return status;
}

// Someone else reaped the process: its pid may already belong to another program, so no
// signal may ever be sent to it again.
void Child::forget_reaped_elsewhere() {
    reaped_ = true;
    status_.reset();
}

pid_t Child::detach() {
    // With pid_ at -1 and reaped_ set, the destructor, kill() and wait() all leave the process
    // alone.
    reaped_ = true;
    return std::exchange(pid_, -1);
}

}  // namespace engine
