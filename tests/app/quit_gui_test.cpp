// The orderly quit inside the real shell with the program's setup_app, while the engine is
// busy: a connect that holds the engine lock, and a stop that never ends. Each quit ends
// its process, so it runs in a child: this test program again, with one test chosen.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "engine/engine_state.hpp"
#include "gui_page_assets.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/kde_desktops.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/shell/harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildDir = "QUIT_CHILD_DIR";

using app_test::app_log;
using app_test::program;

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(support::read_file(app_log()));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("обновления: ", 0) != 0) out.push_back(line);  // the page's start-up check
    return out;
}

// This test program again with one test, QUIT_CHILD_DIR set to dir; its exit status.
int run_child(const std::string& test, const std::filesystem::path& dir) {
    support::Program child("/proc/self/exe", {{"--gtest_filter=" + test}, {}, {{kChildDir, dir.string()}}});
    return child.wait(support::scaled(150s)).value_or(-1);
}

const char* child_dir() { return std::getenv(kChildDir); }

// The child's verdict is its exit status, also when the quit ends the process early.
void end_child() {
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(Quit, WaitsForAConnectThatHoldsTheEngineLock) {
    support::TempDir core{"velmora-slow-core"};
    // A core that waits for the test's word ("go" in its directory) before it starts, so the
    // connect holds the engine for as long as the test needs.
    support::write_script(core / "xray", "while [ ! -e '" + (core / "go").string() + "' ]; do sleep 0.05; done\nexec " +
                                             support::support_file("xray").string() + " \"$@\"");
    EXPECT_EQ(run_child("QuitChild.DuringAConnect", core.path()), 0);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "--- выход ---");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- выход ---"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ядро: " + (core / "xray").string()), lines.end());
    EXPECT_TRUE(support::processes_mentioning(core.path().string()).empty()) << "a core process is left";
}

TEST(QuitChild, DuringAConnect) {
    if (!child_dir()) GTEST_SKIP() << "run by Quit.WaitsForAConnectThatHoldsTheEngineLock";
    support::DesktopSandbox desktop;
    harness::Harness h(assets::gui_page_assets(), program());
    auto state = h.handle().state<app::AppState>();
    ASSERT_TRUE(state);
    auto& shared = *state->engine_state;

    std::atomic<bool> holding{false}, connected{false}, connect_over{false};
    Clock::time_point connect_ended;
    std::thread connect([&] {
        std::lock_guard lock(shared.mutex);
        shared.state.core_dir = child_dir();
        holding = true;
        engine::ServerEntry server{"Тест · Амстердам", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})",
                                   "127.0.0.1", "tcp", "none"};
        connected = engine::engine_connect(shared.state, server, false).ok();
        connect_ended = Clock::now();
        connect_over = true;
    });
    while (!holding) std::this_thread::sleep_for(5ms);

    for (int i = 0; i < 2; ++i) {  // the second asks nothing more
        harness::Outcome quit = h.invoke("quit_app");
        EXPECT_TRUE(quit.ok) << quit.error;
        EXPECT_TRUE(quit.value.is_null());
    }
    // Both answered while the core has not even started: quit_app did not wait for the engine.
    EXPECT_FALSE(connect_over) << "quit_app waited for the engine";
    support::write_file(std::filesystem::path(child_dir()) / "go", "");
    EXPECT_TRUE(h.wait_until([&] { return h.app().exit_requested(); }, 30s));
    auto exit_asked = Clock::now();
    connect.join();
    EXPECT_TRUE(connected) << "the connect itself should have worked";
    EXPECT_GE(exit_asked, connect_ended) << "the worker did not wait for the connect";
    EXPECT_EQ(h.app().exit_code(), 0);
    {
        std::lock_guard lock(shared.mutex);
        EXPECT_EQ(shared.state.state, engine::ConnectionState::disconnected);
        EXPECT_FALSE(shared.state.core.has_value());
    }
    end_child();
}

// A stop that hangs (the tunnel's teardown waits on a pkexec that never answers): the
// watchdog ends the process with status 0 after 30 s.
TEST(QuitWatchdog, EndsAQuitWhoseStopNeverEnds) {
    support::TempDir bin{"velmora-stuck-pkexec"};
    support::write_script(bin / "pkexec", "echo $$ >> '" + (bin / "pids").string() + "'\nexec sleep 600");
    auto began = Clock::now();
    int status = run_child("QuitChild.StopThatHangs", bin.path());
    auto took = Clock::now() - began;
    std::istringstream pids(support::read_file(bin / "pids"));
    for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);  // the prompt that never answered
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 30s) << "the watchdog gives the quit thirty seconds";
    EXPECT_LT(took, support::scaled(90s)) << "a watchdog only";
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "выход затянулся — закрываемся принудительно");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- выход ---"), 0);
}

TEST(QuitChild, StopThatHangs) {
    if (!child_dir()) GTEST_SKIP() << "run by QuitWatchdog.EndsAQuitWhoseStopNeverEnds";
    support::DesktopSandbox desktop;
    support::EnvVar path("PATH", (std::string(child_dir()) + ":" + std::getenv("PATH")).c_str());
    harness::Harness h(assets::gui_page_assets(), program());
    auto state = h.handle().state<app::AppState>();
    ASSERT_TRUE(state);
    {
        // What an all-traffic connection leaves for the stop to take down.
        std::lock_guard lock(state->engine_state->mutex);
        state->engine_state->state.mode = engine::ConnectionMode::tun;
        state->engine_state->state.state = engine::ConnectionState::connected;
        state->engine_state->state.tunnel.up = true;
    }
    EXPECT_TRUE(h.invoke("quit_app").ok);
    // Only the watchdog ends this: the test fails if the sleep ever ends. (The main loop need
    // not run: the watchdog is a thread of its own.)
    std::this_thread::sleep_for(support::scaled(90s));
    ADD_FAILURE() << "the watchdog did not end the process";
    end_child();
}

// "Выход" on each desktop of the KDE table, connected in proxy mode: the quit's stop switches
// KDE's proxy off while kioslaverc still holds our address and port, whatever GNOME says,
// and leaves a KDE proxy that the person set since.
TEST(Quit, SwitchesKdesProxyOffWhileKioslavercHoldsOurs) {
    const auto desktops = support::kde_desktops();
    for (std::size_t i = 0; i < desktops.size(); ++i) {
        SCOPED_TRACE(desktops[i].what);
        support::TempDir dir{"velmora-quit-kde"};
        support::write_file(dir / "case", std::to_string(i));
        EXPECT_EQ(run_child("QuitChild.OnAKdeDesktop", dir.path()), 0);
    }
}

TEST(QuitChild, OnAKdeDesktop) {
    if (!child_dir()) GTEST_SKIP() << "run by Quit.SwitchesKdesProxyOffWhileKioslavercHoldsOurs";
    const std::filesystem::path dir = child_dir();
    const support::KdeDesktop c = support::kde_desktops().at(std::stoul(support::read_file(dir / "case")));
    support::DesktopSandbox desktop;
    desktop.restrict_path({"which", "kwriteconfig5", "v2ray"});
    desktop.gnome_settings(c.gnome);
    std::filesystem::create_symlink(support::support_file("xray"), dir / "xray");
    harness::Harness h(assets::gui_page_assets(), program());
    auto state = h.handle().state<app::AppState>();
    ASSERT_TRUE(state);
    {
        std::lock_guard lock(state->engine_state->mutex);
        auto& engine_state = state->engine_state->state;
        engine_state.core_dir = dir;
        engine::ServerEntry server{"Тест · Амстердам", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})",
                                   "127.0.0.1", "tcp", "none"};
        ASSERT_TRUE(engine::engine_connect(engine_state, server, false).ok());
    }
    ASSERT_EQ(desktop.kde_value("ProxyType"), "1");
    support::make_persons_changes(desktop, c);
    const std::size_t mark = log_lines().size();

    EXPECT_TRUE(h.invoke("quit_app").ok);
    EXPECT_TRUE(h.wait_until([&] { return h.app().exit_requested(); }, 30s));
    EXPECT_EQ(desktop.kde_value("ProxyType"), c.kde_type_after);
    if (c.gnome_mode_after) {
        EXPECT_EQ(desktop.gsettings_get("org.gnome.system.proxy", "mode"), *c.gnome_mode_after);
    }
    auto lines = log_lines();
    std::vector<std::string> want = c.switch_off_lines;
    want.push_back("--- выход ---");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()), want);
    end_child();
}

}  // namespace
