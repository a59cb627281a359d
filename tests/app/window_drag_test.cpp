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

// Last: its macros (None, Bool, Status, …) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string xdotool(const std::vector<std::string>& args) { return engine::run_stdout("xdotool", args).value_or(""); }

// Reads what the window manager announces on the window and the root window.
class XDisplay {
public:
    XDisplay() : display_(XOpenDisplay(nullptr)) {}
    ~XDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    bool window_manager_present() { return !atoms(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }

    // Both maximised states of _NET_WM_STATE, as the window manager set them.
    bool maximized(unsigned long window) {
        int found = 0;
        for (unsigned long atom : atoms(window, "_NET_WM_STATE", XA_ATOM)) {
            char* name = XGetAtomName(display_, atom);
            std::string n = name ? name : "";
            if (name) XFree(name);
            found += n == "_NET_WM_STATE_MAXIMIZED_VERT" || n == "_NET_WM_STATE_MAXIMIZED_HORZ";
        }
        return found == 2;
    }

private:
    std::vector<unsigned long> atoms(unsigned long window, const char* property, Atom type) {
        std::vector<unsigned long> out;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False, type, &actual,
                               &format, &count, &after, &data) == Success &&
            data && format == 32) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            out.assign(values, values + count);
        }
        if (data) XFree(data);
        return out;
    }

    Display* display_;
};

class Program {
public:
    Program() {
        auto started = engine::new_command(VELMORA_PROGRAM).spawn();
        if (started.ok()) child_ = std::move(started.value());
    }
    ~Program() {
        if (!child_) return;
        ::kill(child_->pid(), SIGTERM);
        (void)child_->wait();
    }
    bool started() const { return child_.has_value(); }

private:
    std::optional<engine::Child> child_;
};

class TitleBar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.open());
        ASSERT_TRUE(wm.running()) << wm.message();
        ASSERT_TRUE(wait_for([&] { return x.window_manager_present(); }, 10s));
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for([&] {
            window = xdotool({"search", "--onlyvisible", "--name", "^Velmora VPN$"});
            window = window.substr(0, window.find('\n'));
            return !window.empty() && geometry().width > 0;
        }, 30s));
    }

    Geometry geometry() {
        std::map<std::string, int> v;
        std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        return {v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
    }
    bool maximized() { return x.maximized(std::strtoul(window.c_str(), nullptr, 10)); }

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

    // The page's scripts take a moment after the window maps: until its drag region answers,
    // a drag moves nothing, so small drags are tried until one moves the window.
    bool page_answers() {
        return wait_for([&] {
            Geometry before = geometry();
            drag(before, 30, 20);
            return wait_for([&] { return geometry() != before; }, 1s);
        }, 30s);
    }

    XDisplay x;
    support::Openbox wm;
    Program program;
    std::string window;
};

TEST_F(TitleBar, DoubleClickMaximisesAndRestoresAndADragMovesTheWindow) {
    ASSERT_TRUE(page_answers()) << "the title bar never moved the window";
    const Geometry normal = geometry();
    EXPECT_EQ(normal.width, 430);
    EXPECT_EQ(normal.height, 740);
    ASSERT_FALSE(maximized());

    // Apart from the last gesture by more than the double-click time, so no click is counted
    // with an earlier one.
    std::this_thread::sleep_for(600ms);
    double_click(normal, 150);
    EXPECT_TRUE(wait_for([&] { return maximized(); }, 5s)) << geometry();
    EXPECT_TRUE(wait_for([&] { return geometry() == Geometry{0, 0, 1280, 1024}; }, 5s)) << geometry();

    std::this_thread::sleep_for(600ms);
    double_click(geometry(), 250);
    EXPECT_TRUE(wait_for([&] { return !maximized(); }, 5s));
    EXPECT_TRUE(wait_for([&] { return geometry() == normal; }, 5s)) << geometry() << " instead of " << normal;

    std::this_thread::sleep_for(600ms);
    drag(normal, 120, 80);
    const Geometry moved{normal.x + 120, normal.y + 80, 430, 740};
    EXPECT_TRUE(wait_for([&] { return geometry() == moved; }, 5s)) << geometry() << " instead of " << moved;
    EXPECT_FALSE(maximized());
}

}  // namespace
