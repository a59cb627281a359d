// The real executable on the test's display and session bus: start-up, the hand-over of a
// second start, and the window manager's close.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/second_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/openbox.hpp"
#include "support/waiting.hpp"
#include "support/x11_probe.hpp"

namespace {

using namespace std::chrono_literals;

// Every start of a test uses the same private data directory, so app.log is the test's own.
class ProgramTest : public ::testing::Test {
protected:
    support::TempDir data{"velmora-data"};
    std::filesystem::path log() const { return data / "ru.qelvar.vpn" / "app.log"; }
    std::string log_text() const { return support::read_file(log()); }
    // The log without the start-up update check's line, which comes whenever its request ends.
    std::string own_log() const {
        std::string out, line;
        std::istringstream in(log_text());
        while (std::getline(in, line))
            if (line.rfind("обновления: ", 0) != 0) out += line + "\n";
        return out;
    }

    support::Program::Options options(std::vector<std::string> args = {}, std::filesystem::path cwd = {}) const {
        return {std::move(args), std::move(cwd), {{"XDG_DATA_HOME", data.path().string()}}};
    }
    std::unique_ptr<support::Program> start(std::vector<std::string> args = {}) const {
        return std::make_unique<support::Program>(VELMORA_PROGRAM, options(std::move(args)));
    }
    // Until setup_app has written its banner and the page's start-up update check has
    // logged its failure (gui-run sends it to a dead loopback proxy), so that later log
    // lines are the test's own.
    bool wait_set_up(std::chrono::milliseconds timeout = 60s) const {
        return support::wait_for([&] {
            return log_text().find("ядро ищем в ") != std::string::npos &&
                   log_text().find("обновления: проверка не удалась: ") != std::string::npos;
        }, timeout);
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

    support::Openbox wm;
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
        support::Program second(VELMORA_PROGRAM, options(c.args, c.cwd));
        std::optional<int> code = second.wait(support::scaled(30s));  // a watchdog, not a speed goal
        EXPECT_EQ(code, std::optional<int>(0));
        EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "the first window did not come to the front";
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(support::count_of(log_text(), "--- запуск"), 1) << log_text();
}

TEST_F(ProgramWindowTest, WindowManagerCloseKeepsTheWindowInFront) {
    std::string before = own_log();
    for (int i = 0; i < 2; ++i) {
        x.request_close(window);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s));
    }
    minimise();
    x.request_close(window);
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "a close of a minimised window shows it";
    EXPECT_TRUE(first->running());
    EXPECT_EQ(own_log(), before);  // nothing of it is logged
}

TEST_F(ProgramWindowTest, HandOverCallsOfAnyShapeAreSafe) {
    std::string before = own_log();
    minimise();
    EXPECT_EQ(support::execute_callback("(@as [], '')"), "");  // an empty argv still shows the window
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s));
    for (const char* bad : {"('velmora-vpn', '/tmp')", "(['velmora-vpn'],)", "(['a'], '/', 'extra')", "(@as [], 7)"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(support::execute_callback(bad), "");
    }
    EXPECT_TRUE(first->running());
    EXPECT_EQ(own_log(), before);
}

TEST_F(ProgramTest, TenStartsAtOnceLeaveOneRunning) {
    std::vector<std::unique_ptr<support::Program>> starts;
    for (int i = 0; i < 10; ++i) starts.push_back(start({"--start", std::to_string(i)}));
    auto ended = [&] {
        return std::count_if(starts.begin(), starts.end(), [](auto& p) { return !p->running(); });
    };
    support::wait_for([&] { return ended() >= 9; }, 30s);
    // The one left has set itself up as the first instance: no twin is still deciding.
    ASSERT_TRUE(wait_set_up()) << log_text();
    int running = 0;
    for (auto& p : starts) {
        if (p->running()) ++running;
        else EXPECT_EQ(p->wait(0ms), std::optional<int>(0));
    }
    EXPECT_EQ(running, 1);
    ASSERT_TRUE(wait_set_up());
    EXPECT_EQ(support::count_of(log_text(), "--- запуск"), 1) << log_text();
}

TEST_F(ProgramTest, WithoutASessionBusInstancesRunSideBySide) {
    auto no_bus = options();
    no_bus.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-bus").string());
    support::Program a(VELMORA_PROGRAM, no_bus);
    ASSERT_TRUE(wait_set_up());
    support::Program b(VELMORA_PROGRAM, no_bus);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (support::count_of(log_text(), "--- запуск") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(support::count_of(log_text(), "--- запуск"), 2) << log_text();
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_FALSE(support::single_instance_owned());
}

// A session bus that goes away takes the guard and the tray with it, not the program: it may
// still have a tunnel or a system proxy to take down.
TEST_F(ProgramTest, OutlivesItsSessionBus) {
    std::filesystem::path socket = data / "bus";
    auto bus = std::make_unique<support::Program>(
        "/usr/bin/dbus-daemon",
        support::Program::Options{{"--session", "--nofork", "--address=unix:path=" + socket.string()}, {}, {}});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto on_that_bus = options();
    on_that_bus.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    support::Program first(VELMORA_PROGRAM, on_that_bus);
    ASSERT_TRUE(wait_set_up());
    bus.reset();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(first.running());
}

// --- the tray, with the test as the desktop's tray host ----------------------------------

TEST_F(ProgramTest, TrayItemDescribesItselfToTheHost) {
    support::TrayHost host;
    ASSERT_TRUE(host.appear());
    auto first = start();
    ASSERT_TRUE(host.wait_for_registration(1, 20s));
    EXPECT_EQ(host.item_path(), "/StatusNotifierItem");
    EXPECT_EQ(host.property("Id"), "'main'");
    EXPECT_EQ(host.property("ItemIsMenu"), "false");
    EXPECT_EQ(host.property("Status"), "'Active'");
    EXPECT_EQ(host.tooltip_title(), "Velmora VPN");

    std::vector<int> sizes;
    for (const auto& px : host.icon_pixmaps()) {
        SCOPED_TRACE(px.width);
        sizes.push_back(px.width);
        EXPECT_EQ(px.width, px.height);
        ASSERT_EQ(px.argb.size(), static_cast<std::size_t>(px.width * px.height * 4));
        // The shield's gold centre, alpha first: A, R, G, B in network byte order.
        std::size_t centre = (static_cast<std::size_t>(px.height / 2) * px.width + px.width / 2) * 4;
        EXPECT_EQ(px.argb[centre], 255);
        EXPECT_NEAR(px.argb[centre + 1], 204, 40);
        EXPECT_NEAR(px.argb[centre + 3], 95, 40);
    }
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 22), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 44), sizes.end());

    struct Expected {
        const char* label;
    } expected[] = {{"Открыть"}, {"Подключиться"}, {"Отключиться"}, {"Выход"}};
    auto menu = host.menu();
    ASSERT_EQ(menu.size(), std::size(expected));
    for (std::size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(menu[i].label, expected[i].label);
        EXPECT_TRUE(menu[i].enabled);
        EXPECT_TRUE(menu[i].visible);
        EXPECT_TRUE(menu[i].type.empty() || menu[i].type == "standard") << menu[i].type;  // no separators
        EXPECT_EQ(menu[i].children, 0);
    }
    EXPECT_TRUE(first->running());
}

TEST_F(ProgramTest, LateOrRestartedWatcherGetsTheItemAgain) {
    auto first = start();
    ASSERT_TRUE(wait_set_up());
    std::this_thread::sleep_for(2s);
    support::TrayHost host;
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration(1));
    EXPECT_EQ(host.property("Id"), "'main'");
    host.vanish();  // the panel restarts
    ASSERT_TRUE(host.appear());
    EXPECT_TRUE(host.wait_for_registration(2));
    host.vanish();
    support::TrayHost other;  // another panel, another owner of the name
    ASSERT_TRUE(other.appear());
    EXPECT_TRUE(other.wait_for_registration(1));
    EXPECT_EQ(other.menu().size(), 4u);
    EXPECT_TRUE(first->running());
}

TEST_F(ProgramTest, TrayQuitEndsTheProgramWithZero) {
    support::TrayHost host;
    ASSERT_TRUE(host.appear());
    auto first = start();
    ASSERT_TRUE(host.wait_for_registration(1, 20s));
    ASSERT_TRUE(wait_set_up());
    EXPECT_GT(host.click_menu("Выход"), 0);
    EXPECT_EQ(first->wait(15s), std::optional<int>(0));
    EXPECT_TRUE(own_log().ends_with("\n--- выход ---\n")) << log_text();
}

class ProgramTrayTest : public ProgramWindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.appear());
        ProgramWindowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host.wait_for_registration());
    }
    support::TrayHost host;
};

TEST_F(ProgramTrayTest, OnlyTheLeftClickAndOpenBringTheWindowBack) {
    minimise();
    ASSERT_TRUE(x.focus_other_window());
    EXPECT_EQ(host.secondary_activate(), "");
    EXPECT_EQ(host.context_menu(), "");
    EXPECT_EQ(host.call_item("Scroll", "(120, 'vertical')"), "");
    // Every call was answered once handled; what a handler asked of the window manager is
    // done once it has also handled a later request of the test's own.
    ASSERT_TRUE(x.focus_other_window());
    EXPECT_TRUE(x.iconified(window)) << "only a left click shows the window";
    EXPECT_EQ(host.activate(), "");
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "Activate did not bring the window to the front";

    minimise();
    ASSERT_TRUE(x.focus_other_window());
    EXPECT_GT(host.click_menu("Открыть"), 0);
    EXPECT_TRUE(x.wait([&] { return x.front(window); }, 5s)) << "\"Открыть\" did not bring the window back";
}

TEST_F(ProgramTrayTest, OddCallsFromTheHostAreIgnored) {
    std::string before = own_log();
    minimise();
    struct Call {
        const char* menu_or_item;
        const char* method;
        const char* params;
        bool answered;
    } calls[] = {
        {"menu", "Event", "(99, 'clicked', <0>, uint32 0)", false},     // no such item
        {"menu", "Event", "(-1, 'clicked', <0>, uint32 0)", false},
        {"menu", "Event", "(0, 'clicked', <0>, uint32 0)", true},       // the root is no item
        {"menu", "Event", "(4, 'hovered', <0>, uint32 0)", true},       // only clicks count
        {"menu", "Event", "(4, 'Clicked', <''>, uint32 0)", true},
        {"menu", "Event", "('4', 'clicked', <0>, uint32 0)", false},    // wrong types
        {"menu", "Event", "(4, 'clicked')", false},
        {"menu", "EventGroup", "([(99, 'clicked', <0>, uint32 0), (4, 'opened', <0>, uint32 0)],)", true},
        {"menu", "AboutToShow", "(0,)", true},
        {"menu", "AboutToShow", "(42,)", false},
        {"menu", "GetLayout", "(42, -1, @as [])", false},
        {"menu", "GetProperty", "(1, 'no-such-property')", false},
        {"menu", "NoSuchMethod", "()", false},
        {"item", "Activate", "('a', 'b')", false},
        {"item", "ContextMenu", "(1,)", false},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(std::string(c.method) + c.params);
        std::string error = std::string(c.menu_or_item) == "menu" ? host.call_menu(c.method, c.params)
                                                                   : host.call_item(c.method, c.params);
        EXPECT_EQ(error.empty(), c.answered) << error;
    }
    // A later call answered: the program has handled all before it; and the window manager
    // has handled what those asked of it once it has handled a request of the test's own.
    EXPECT_EQ(host.call_menu("GetProperty", "(2, 'label')"), "");
    ASSERT_TRUE(x.focus_other_window());
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(x.iconified(window));  // none of it was "open"
    EXPECT_EQ(own_log(), before);     // none of it was "quit" either
    EXPECT_EQ(host.call_menu("GetProperty", "(2, 'label')"), "");
}

}  // namespace
