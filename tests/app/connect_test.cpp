// connect and disconnect as their tasks run them, without a window: the refusals, the order
// of the engine's queue and a poisoned engine lock. The whole road through the page and a
// real core is in bridge_gui_test.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/connect.hpp"
#include "support/app_log.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;

struct Program {
    support::TempDir dirs{"velmora-connect"};
    support::AppLog log;
    app::AppState state;
    Program() { state.engine_state = std::make_shared<app::SharedEngine>(dirs / "core", dirs / "data"); }
    shell::CommandResult connect(std::uint64_t index) {
        app::EngineTurn turn(state.engine_state->turns);
        return app::connect(state, index, false, turn);
    }
    shell::CommandResult disconnect() {
        app::EngineTurn turn(state.engine_state->turns);
        return app::disconnect(state, turn);
    }
};

TEST(Connect, WithoutThatServerAnswersNoServerAndLeavesTheEngineAlone) {
    Program p;
    for (std::uint64_t index : {0ull, 1ull, ~0ull}) {
        shell::CommandResult r = p.connect(index);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "сервер не выбран");
    }
    {
        std::lock_guard lock(p.state.servers_mutex);
        p.state.servers.push_back({"Один", "{}", "127.0.0.1", "tcp", "none"});
    }
    EXPECT_EQ(p.connect(1).text, "сервер не выбран");  // index equal to the length
    EXPECT_TRUE(p.log.lines().empty());
    EXPECT_EQ(p.state.engine_state->state.state, engine::ConnectionState::disconnected);
}

TEST(Disconnect, WhenNothingIsConnectedAnswersNull) {
    Program p;
    shell::CommandResult r = p.disconnect();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
}

TEST(Connect, APoisonedEngineLockFailsBothTasksWithTheirNames) {
    Program p;
    {
        std::lock_guard lock(p.state.servers_mutex);
        p.state.servers.push_back({"Один", "{}", "127.0.0.1", "tcp", "none"});
    }
    EXPECT_THROW(app::with_engine(*p.state.engine_state, [](engine::EngineState&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(p.connect(0).text, "task connect_blocking failed: the engine state lock is poisoned by an earlier failure");
    EXPECT_EQ(p.disconnect().text, "task disconnect_blocking failed: the engine state lock is poisoned by an earlier failure");
    EXPECT_FALSE(p.connect(0).ok);
    // status has nothing true to tell then: the process stops.
    EXPECT_DEATH(app::status(*p.state.engine_state), "poisoned");
}

TEST(EngineTurns, ServeInTheOrderTakenAndSkipThoseGivenUp) {
    app::EngineTurns turns;
    auto first = std::make_unique<app::EngineTurn>(turns);
    auto abandoned = std::make_unique<app::EngineTurn>(turns);
    auto third = std::make_unique<app::EngineTurn>(turns);
    abandoned.reset();  // its task never ran
    std::atomic<bool> third_waiting{false}, third_ran{false}, first_done{false}, ran_after_first{false};
    auto waiter = std::async(std::launch::async, [&] {
        third_waiting = true;
        third->wait();
        ran_after_first = first_done.load();
        third_ran = true;
    });
    ASSERT_TRUE(support::wait_for([&] { return third_waiting.load(); }, 5s));
    EXPECT_FALSE(third_ran);  // the first is still at work
    first->wait();            // its own turn is immediate
    first_done = true;
    first.reset();
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(third_ran);
    EXPECT_TRUE(ran_after_first) << "the third ran before the first was done";
}

}  // namespace
