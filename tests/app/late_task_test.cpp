// A command task that is still running when the program quits: the quit does not wait for
// it, its answer is dropped, and when it ends, holding the program's state last, nothing of
// the engine runs again on its thread. The quit ends its process, so the case runs in a
// child: this test program again, with one test chosen.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "gui_page_assets.hpp"
#include "shell/task.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/raw_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/waiting.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/shell/harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kChild = "LATE_TASK_CHILD";

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

TEST(LateTask, AQuitLeavesARunningTaskBehindWithoutRunningTheEngineOnIt) {
    EXPECT_EQ(support::run_test_in_child("LateTaskChild.*", kChild), 0);
}

TEST(LateTaskChild, HeldSubscriptionLoad) {
    if (!std::getenv(kChild)) GTEST_SKIP() << "run by LateTask.*";
    support::DesktopSandbox desk;
    // Every settings call the engine makes is written down: each engine stop reads the mode.
    const auto calls = desk.dir() / "gsettings-calls";
    desk.add_script("gsettings", "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\nexec '" +
                                     desk.real_gsettings().string() + "' \"$@\"");
    setenv("PATH", (desk.bin_dir().string() + ":" + std::getenv("PATH")).c_str(), 1);
    // What a connection in proxy mode leaves on the desktop.
    desk.gsettings_set("org.gnome.system.proxy", "mode", "'manual'");
    desk.gsettings_set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    desk.gsettings_set("org.gnome.system.proxy.http", "port", "10809");

    // A subscription server that holds its reply until the program has wound down.
    std::atomic<bool> release{false};
    support::RawPeer server([&](support::RawConnection& c) {
        c.read_request();
        while (!release && c.pause(20ms)) {
        }
        c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n[]");
    });

    auto h = std::make_unique<harness::Harness>(assets::gui_page_assets(), app_test::program());
    {
        auto state = h->handle().state<app::AppState>();
        ASSERT_TRUE(state);
        std::lock_guard lock(state->engine_state->mutex);
        state->engine_state->state.state = engine::ConnectionState::connected;
        state->engine_state->state.system_proxy_set = true;  // the desktop settings above are its own
    }
    shell::TaskRunner tasks = h->handle().tasks();
    h->eval("shellBridge.invoke('load_subscription', {url: " + nlohmann::json(server.url("/sub")).dump() +
            ", hwid: 'dev-1'}).then((v) => { window.late = v; }); 0");
    ASSERT_TRUE(h->wait_until([&] { return server.requests().size() == 1; }, 20s)) << "the load did not start";
    EXPECT_EQ(tasks.live(), 1);

    EXPECT_TRUE(h->invoke("quit_app").ok);
    ASSERT_TRUE(h->wait_until([&] { return h->app().exit_requested(); }, 20s)) << "the quit waited for the task";
    EXPECT_EQ(h->app().exit_code(), 0);
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
    h.reset();  // the program's wind-down: the event loop has ended, the windows go

    release = true;
    const bool ended = support::wait_for(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return tasks.live() == 0;
        },
        10s);
    ASSERT_TRUE(ended) << "the held load never ended";
    while (g_main_context_iteration(nullptr, FALSE)) {  // a late answer would be delivered here
    }
    EXPECT_EQ(count_lines(support::read_file(calls), "set org.gnome.system.proxy mode 'none'"), 1)
        << "the engine was stopped again after the quit:\n" << support::read_file(calls);
    EXPECT_EQ(count_lines(support::read_file(app_test::app_log()), "--- выход ---"), 1);
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);  // before the quit's watchdog ends this process
}

}  // namespace
