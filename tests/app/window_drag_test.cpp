// The real program's title bar under a real window manager (openbox): a double-click on the
// drag region maximises the window and a second one restores it, while a press-and-drag moves
// it by exactly the pointer's way. The pointer is driven from outside with xdotool, as a
// person's mouse would be, so the window manager's own pointer grab takes part.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "support/openbox.hpp"
#include "support/program.hpp"
#include "support/waiting.hpp"
#include "support/x11_probe.hpp"

namespace {

using namespace std::chrono_literals;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

using support::wait_for;

std::string xdotool(const std::vector<std::string>& args) { return engine::run_stdout("xdotool", args).value_or(""); }

class TitleBar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wm.running()) << wm.message();
        ASSERT_TRUE(wm.wait_ready());
        ASSERT_TRUE(wait_for([&] {
            window = std::to_string(x.window_of(program.pid()));
            return window != "0" && geometry().width > 0;
        }, 30s));
    }

    Geometry geometry() {
        std::map<std::string, int> v;
        std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        return {v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
    }
    bool maximized() { return x.maximized(std::stoul(window)); }

    // A point of the title bar's empty middle, which belongs to the drag region.
    std::vector<std::string> title_point(const Geometry& g) {
        return {std::to_string(g.x + 250), std::to_string(g.y + 20)};
    }

    // Press, move there in three steps while held, release: as a hand drags.
    void drag(const Geometry& from, int dx, int dy) {
        const int sx = from.x + 250, sy = from.y + 20;
        std::vector<std::string> args = {"mousemove", std::to_string(sx), std::to_string(sy), "sleep", "0.1",
                                         "mousedown", "1", "sleep", "0.2"};
        for (int step = 1; step <= 3; ++step)
            args.insert(args.end(), {"mousemove", std::to_string(sx + dx * step / 3), std::to_string(sy + dy * step / 3),
                                     "sleep", "0.15"});
        args.insert(args.end(), {"sleep", "0.2", "mouseup", "1"});
        xdotool(args);
    }

    void double_click(const Geometry& on, int delay_ms) {
        std::vector<std::string> args = {"mousemove"};
        for (auto& p : title_point(on)) args.push_back(p);
        args.insert(args.end(), {"sleep", "0.1", "click", "--repeat", "2", "--delay", std::to_string(delay_ms), "1"});
        xdotool(args);
    }

    // Apart from the last gesture by more than the double-click time (GTK's 400 ms), so no
    // click is counted with an earlier one. A lower bound: a slow machine only widens it.
    static void apart() { std::this_thread::sleep_for(600ms); }
    // A double click until `done` holds: two clicks that a busy machine delivered further
    // apart than the double-click time are two single clicks, and the pair is tried again.
    bool double_click_until(int delay_ms, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            apart();
            double_click(geometry(), delay_ms);
            if (wait_for(done, 5s)) return true;
        }
        return false;
    }

    // The page's scripts take a moment after the window maps: until its drag region answers,
    // a drag moves nothing, so small drags are tried until one moves the window.
    bool page_answers() {
        return wait_for([&] {
            Geometry before = geometry();
            drag(before, 30, 20);
            return wait_for([&] { return geometry() != before; }, 1s);
        }, 30s);
    }

    support::X11Probe x;
    support::Openbox wm;
    support::Program program{VELMORA_PROGRAM};
    std::string window;
};

TEST_F(TitleBar, DoubleClickMaximisesAndRestoresAndADragMovesTheWindow) {
    ASSERT_TRUE(page_answers()) << "the title bar never moved the window";
    const Geometry normal = geometry();
    EXPECT_EQ(normal.width, 430);
    EXPECT_EQ(normal.height, 740);
    ASSERT_FALSE(maximized());

    EXPECT_TRUE(double_click_until(150, [&] { return maximized(); })) << geometry();
    EXPECT_TRUE(wait_for([&] { return geometry() == Geometry{0, 0, 1280, 1024}; }, 5s)) << geometry();

    EXPECT_TRUE(double_click_until(250, [&] { return !maximized(); }));
    EXPECT_TRUE(wait_for([&] { return geometry() == normal; }, 5s)) << geometry() << " instead of " << normal;

    apart();
    drag(normal, 120, 80);
    const Geometry moved{normal.x + 120, normal.y + 80, 430, 740};
    EXPECT_TRUE(wait_for([&] { return geometry() == moved; }, 5s)) << geometry() << " instead of " << moved;
    EXPECT_FALSE(maximized());
}

}  // namespace
