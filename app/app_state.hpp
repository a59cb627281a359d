#pragma once
// The one record the program keeps for its whole run, registered with the shell as managed
// state by setup_app. Nothing of it is stored on disk.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/server_list.hpp"

namespace app {

// The order in which connects and disconnects reach the engine: a number taken when the
// page's call is dispatched, served in turn. A number given up unserved (its task never
// ran) is skipped, so nobody waits for it.
class EngineTurns {
public:
    std::uint64_t take() {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    void wait(std::uint64_t n) {
        std::unique_lock lock(mutex_);
        turned_.wait(lock, [&] { return serving_ == n; });
    }
    void release(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        released_.insert(n);
        while (released_.erase(serving_)) ++serving_;
        turned_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turned_;
    std::uint64_t next_ = 0, serving_ = 0;
    std::set<std::uint64_t> released_;
};

// One place in that order, given up when it goes.
class EngineTurn {
public:
    explicit EngineTurn(EngineTurns& turns) : turns_(turns), n_(turns.take()) {}
    ~EngineTurn() { turns_.release(n_); }
    EngineTurn(const EngineTurn&) = delete;
    EngineTurn& operator=(const EngineTurn&) = delete;
    void wait() { turns_.wait(n_); }

private:
    EngineTurns& turns_;
    std::uint64_t n_;
};

// EngineState behind its mutex; shared with the blocking tasks and the quit path.
struct SharedEngine {
    std::mutex mutex;
    engine::EngineState state;
    bool poisoned = false;  // an engine call ended by an exception while holding the mutex
    EngineTurns turns;
    SharedEngine(std::filesystem::path core_dir, std::filesystem::path log_dir)
        : state(std::move(core_dir), std::move(log_dir)) {}
};

// Runs work on the state with the mutex held. An exception out of it poisons the lock:
// every later call fails rather than work on what it half changed.
template <class F>
auto with_engine(SharedEngine& engine, F&& work) {
    std::lock_guard lock(engine.mutex);
    if (engine.poisoned) throw std::runtime_error("the engine state lock is poisoned by an earlier failure");
    try {
        return work(engine.state);
    } catch (...) {
        engine.poisoned = true;
        throw;
    }
}

struct AppState {
    std::filesystem::path core_dir;
    std::shared_ptr<SharedEngine> engine_state;
    std::mutex servers_mutex;
    std::vector<engine::ServerEntry> servers;  // of the last successful subscription load
};

}  // namespace app
