// The real executable on the test's display and session bus: start-up, the hand-over of a
// second start, and the window manager's close.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/second_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/x11_probe.hpp"

namespace {

using namespace std::chrono_literals;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every start of a test uses the same private data directory, so app.log is the test's own.
class ProgramTest : public ::testing::Test {
protected:
    support::TempDir data{"velmora-data"};
    std::filesystem::path log() const { return data / "ru.qelvar.vpn" / "app.log"; }
    std::string log_text() const { return support::read_file(log()); }

    support::Program::Options options(std::vector<std::string> args = {}, std::filesystem::path cwd = {}) const {
        return {std::move(args), std::move(cwd), {{"XDG_DATA_HOME", data.path().string()}}};
    }
    std::unique_ptr<support::Program> start(std::vector<std::string> args = {}) const {
        return std::make_unique<support::Program>(VELMORA_PROGRAM, options(std::move(args)));
    }
    // Until setup_app has written its banner.
    bool wait_set_up(std::chrono::milliseconds timeout = 20s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log_text().find("ядро ищем в ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(ProgramTest, StartsAndWritesTheBanner) {
    auto first = start();
    ASSERT_TRUE(wait_set_up()) << log_text();
    EXPECT_EQ(log_text().rfind("--- запуск 1.2.1 ---\nядро ищем в ", 0), 0u) << log_text();
    EXPECT_TRUE(first->running());
}

// The program's window, managed by a real window manager.
class ProgramWindowTest : public ProgramTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(wm.running()) << wm.message();
        ASSERT_TRUE(wm.wait_ready());
        first = start();
        ASSERT_TRUE(wait_set_up()) << log_text();
        window = x.wait_window_of(first->pid());
        ASSERT_NE(window, 0u) << "the window was not managed";
        ASSERT_TRUE(x.wait([&] { return x.front(window); })) << "the new window did not get the focus";
    }
    void minimise() {
        x.iconify(window);
        ASSERT_TRUE(x.wait([&] { return x.iconified(window); })) << "the window manager did not minimise";
    }

    support::WindowManager wm;
    support::X11Probe x;
    std::unique_ptr<support::Program> first;
    unsigned long window = 0;
};

TEST_F(ProgramWindowTest, SecondStartHandsOverAndEnds) {
    support::TempDir elsewhere{"velmora-cwd"};
    std::filesystem::path odd_dir = elsewhere / "\xff\xfe-not-utf8";
    std::filesystem::create_directory(odd_dir);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::filesystem::path cwd;
    } cases[] = {
        {"arguments from another directory", {"--hidden", "velmoravpn://guest/abc"}, elsewhere.path()},
        {"no arguments", {}, {}},
        {"a working directory that is not UTF-8", {"\xc3\x28"}, odd_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        minimise();
        ASSERT_TRUE(x.focus_other_window());
        auto began = std::chrono::steady_clock::now();
        support::Program second(VELMORA_PROGRAM, options(c.args, c.cwd));
        std::optional<int> code = second.wait(2s);
        EXPECT_EQ(code, std::optional<int>(0));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
        EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "the first window did not come to the front";
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(count_of(log_text(), "--- запуск"), 1) << log_text();
}

TEST_F(ProgramWindowTest, WindowManagerCloseKeepsTheWindowInFront) {
    std::string before = log_text();
    for (int i = 0; i < 2; ++i) {
        x.request_close(window);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s));
    }
    minimise();
    x.request_close(window);
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "a close of a minimised window shows it";
    EXPECT_TRUE(first->running());
    EXPECT_EQ(log_text(), before);  // nothing of it is logged
}

TEST_F(ProgramWindowTest, HandOverCallsOfAnyShapeAreSafe) {
    std::string before = log_text();
    minimise();
    EXPECT_EQ(support::execute_callback("(@as [], '')"), "");  // an empty argv still shows the window
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s));
    for (const char* bad : {"('velmora-vpn', '/tmp')", "(['velmora-vpn'],)", "(['a'], '/', 'extra')", "(@as [], 7)"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(support::execute_callback(bad), "");
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(log_text(), before);
}

TEST_F(ProgramTest, TenStartsAtOnceLeaveOneRunning) {
    std::vector<std::unique_ptr<support::Program>> starts;
    for (int i = 0; i < 10; ++i) starts.push_back(start({"--start", std::to_string(i)}));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto ended = [&] {
        return std::count_if(starts.begin(), starts.end(), [](auto& p) { return !p->running(); });
    };
    while (ended() < 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // a late twin would have shown itself by now
    int running = 0;
    for (auto& p : starts) {
        if (p->running()) ++running;
        else EXPECT_EQ(p->wait(0ms), std::optional<int>(0));
    }
    EXPECT_EQ(running, 1);
    ASSERT_TRUE(wait_set_up());
    EXPECT_EQ(count_of(log_text(), "--- запуск"), 1) << log_text();
}

TEST_F(ProgramTest, WithoutASessionBusInstancesRunSideBySide) {
    auto no_bus = options();
    no_bus.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-bus").string());
    support::Program a(VELMORA_PROGRAM, no_bus);
    ASSERT_TRUE(wait_set_up());
    support::Program b(VELMORA_PROGRAM, no_bus);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_of(log_text(), "--- запуск") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count_of(log_text(), "--- запуск"), 2) << log_text();
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_FALSE(support::single_instance_owned());
}

}  // namespace
