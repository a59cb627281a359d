// CPU that the page costs while nothing happens: the real shell with the real page table,
// login screen shown and idle, then hidden to the tray, each next to the same page with its
// animation removed. Run it with bench/page_cpu_bench.sh (Xvfb, private session bus).
//
// The shell runs inside this process and WebKit adds its own processes, so the figure is
// the CPU time of this process and all its descendants over the window, as a percentage of
// one core (the way /work/shared/tools/proc-usage counts it).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::ifstream tasks("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
        pid_t child;
        while (tasks >> child) out.push_back(child);
    }
    return out;
}

long long cpu_ticks(const std::vector<pid_t>& pids) {
    long long total = 0;
    for (pid_t p : pids) {
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the command name, which may hold blanks: state is field 3.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int f = 3; f <= 15 && rest >> field; ++f) {
            if (f == 14) utime = std::stoll(field);
            if (f == 15) stime = std::stoll(field);
        }
        total += utime + stime;
    }
    return total;
}

// The program's own main loop, left alone for a while (the harness's waits poll).
void idle(std::chrono::milliseconds d) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(d.count()), [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

double cpu_percent(std::chrono::seconds window) {
    std::vector<pid_t> pids = process_tree(getpid());
    long long before = cpu_ticks(pids);
    auto start = std::chrono::steady_clock::now();
    idle(window);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long after = cpu_ticks(pids);
    return 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// Everything that moves on an idle page: CSS animations and transitions, and the drift timer
// (the page has no other interval while idle on the login screen).
const char* kStillPage =
    "(() => { const s = document.createElement('style');"
    " s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';"
    " document.head.appendChild(s);"
    " const top = setInterval(() => {}, 1e9); for (let i = 1; i <= top; i++) clearInterval(i);"
    " return 0; })()";

struct Row {
    const char* label;
    double percent;
};

}  // namespace

int main(int argc, char** argv) {
    const auto window = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    std::vector<Row> rows;
    auto measure = [&](const char* label, bool still, bool hidden) {
        harness::Harness h(assets::ui_assets());
        if (still) h.eval(kStillPage);
        if (hidden) h.call("await shellBridge.window.hide(); return 0;");
        idle(3s);  // past start-up work
        rows.push_back({label, cpu_percent(window)});
        std::printf("%-36s %6.1f %% of one core\n", label, rows.back().percent);
        std::fflush(stdout);
    };
    std::printf("compositing mode: %s\n", std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ? "off" : "on");
    measure("login shown, idle", false, false);
    measure("login shown, animation removed", true, false);
    measure("hidden to the tray", false, true);
    measure("hidden, animation removed", true, true);
    std::printf("goal: shown and idle <= 5 %%, hidden 0 %%\n");
    return 0;
}
