// First paint, memory and idle processor of the program against WebKitGTK's own MiniBrowser
// showing the same page files, in one run, printed as ratios; with --before, an older build of
// the program beside this one. Run it through bench/startup_bench.sh (a display).
//
// Each is measured in two environments, one after the other in every round: the tests' own
// (WEBKIT_DISABLE_COMPOSITING_MODE=1, as gui-run sets it) and a person's desktop, where
// accelerated compositing is allowed and GL, on this display, runs in software as in a virtual
// machine or on a machine without a GPU driver.
//
// Every process is measured from outside, the same way: from just before it is started until
// its top-level window is mapped ("map"), and until the middle of that window shows the page
// ("first paint"). A poller reads a band of pixels across the middle of the window from the X
// server every 2 ms; before the page paints, the band is one flat colour (the window's or the
// web view's background), and the page's first paint puts its background art and content there.
// Ours is the real program binary (its setup, clean-up and commands included); MiniBrowser gets
// the page from a loopback HTTP server. They alternate in a fixed order, so a drift of the
// machine's speed hits all. Memory: the summed PSS of the process and its WebKit children
// (proc-usage), taken 2 s after the first paint; idle: the processor the whole tree used over
// the next IDLE seconds, as a percentage of one core.
//
// startup_bench [ROUNDS] [--trace] [--program PATH] [--before PATH] [--idle SECONDS]: ROUNDS
// defaults to 5, IDLE to 5; --trace prints every poll; --program measures another build as ours;
// --before measures that build too, beside ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr double kPollMs = 2;
constexpr double kGiveUpMs = 30000;
constexpr int kBandRows = 16;

bool g_trace = false;

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000))); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Serves the page folder on 127.0.0.1 for MiniBrowser.
struct PageServer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 64);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { loop(); });
    }
    void loop() {
        while (!stop) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf - 1, 0);
            std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : "/";
            if (path.find('?') != std::string::npos) path.resize(path.find('?'));
            if (path == "/") path = "/index.html";
            std::string body, type = "application/octet-stream";
            if (path.find("..") == std::string::npos) {
                std::string file = path == "/jsQR.min.js" ? std::string(VELMORA_BINARY_DIR) + "/ui_extra/jsQR.min.js"
                                                          : std::string(VELMORA_SOURCE_DIR) + "/ui" + path;
                body = slurp(file);
                if (path.ends_with(".html")) type = "text/html; charset=utf-8";
                if (path.ends_with(".js")) type = "text/javascript";
                if (path.ends_with(".css")) type = "text/css";
                if (path.ends_with(".png")) type = "image/png";
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            send(c, body.data(), body.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    ~PageServer() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (thread.joinable()) thread.detach();
    }
};

struct Usage {
    long pss_kb = -1;
    double idle_cpu = -1;  // percent of one core
};

// The tree's PSS now, and its processor use over the next `seconds`.
Usage usage(pid_t pid, int seconds) {
    std::string cmd = "/work/shared/tools/proc-usage " + std::to_string(pid) + " " + std::to_string(seconds);
    FILE* p = popen(cmd.c_str(), "r");
    Usage u;
    if (!p) return u;
    char line[256] = {0};
    if (fgets(line, sizeof line, p)) {
        if (const char* at = std::strstr(line, "pss_kb ")) u.pss_kb = std::atol(at + 7);
        if (const char* at = std::strstr(line, "cpu_percent_of_one_core ")) u.idle_cpu = std::atof(at + 24);
    }
    pclose(p);
    return u;
}

pid_t spawn(const std::vector<std::string>& argv, char* const* envp) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// --- the poller ---------------------------------------------------------------------------

bool g_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
    g_x_error = true;  // the window went away under a request; the caller gives up on it
    return 0;
}

class Poller {
public:
    Poller() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            std::fprintf(stderr, "startup_bench: cannot open the display\n");
            std::exit(1);
        }
        XSetErrorHandler(note_x_error);
        root_ = DefaultRootWindow(dpy_);
        pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        XSelectInput(dpy_, root_, SubstructureNotifyMask);
        XSync(dpy_, True);
    }
    ~Poller() { XCloseDisplay(dpy_); }

    // Forgets the maps of earlier processes; call before starting the next one.
    void drain() {
        XSync(dpy_, False);
        XEvent ev;
        while (XPending(dpy_)) XNextEvent(dpy_, &ev);
    }

    // The process's top-level window, once mapped; 0 when time runs out.
    Window wait_for_map(pid_t pid, double deadline) {
        while (now_ms() < deadline) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == MapNotify && ev.xmap.event == root_ && !ev.xmap.override_redirect &&
                    owner(ev.xmap.window) == pid && big_enough(ev.xmap.window))
                    return ev.xmap.window;
            }
            sleep_ms(0.5);
        }
        return 0;
    }

    // Polls the band across the window's middle until it is no longer one flat colour.
    // Returns the time it changed, or -1.
    double wait_for_paint(Window w, double t0, double deadline) {
        XWindowAttributes at;
        g_x_error = false;
        if (!XGetWindowAttributes(dpy_, w, &at) || g_x_error) return -1;
        int y = std::max(0, at.height / 2 - kBandRows / 2);
        int rows = std::min(kBandRows, at.height - y);
        while (now_ms() < deadline) {
            double t = now_ms();
            XImage* img = XGetImage(dpy_, w, 0, y, at.width, rows, AllPlanes, ZPixmap);
            if (!img) {
                if (g_x_error) return -1;
            } else {
                unsigned long first = XGetPixel(img, 0, 0);
                int differing = 0;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < at.width; ++c)
                        if (XGetPixel(img, c, r) != first) ++differing;
                XDestroyImage(img);
                if (g_trace) std::printf("    %8.1f ms  band %06lx, %d pixels differ\n", t - t0, first, differing);
                if (differing > 0) return t;
            }
            double next = t + kPollMs;
            if (now_ms() < next) sleep_ms(next - now_ms());
        }
        return -1;
    }

private:
    pid_t owner(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }
    bool big_enough(Window w) {
        XWindowAttributes at;
        return XGetWindowAttributes(dpy_, w, &at) && at.width >= 100 && at.height >= 100;
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    Atom pid_atom_ = 0;
};

struct Sample {
    double map_ms = -1;
    double paint_ms = -1;
    Usage use;
};

Sample sample(Poller& poller, const std::vector<std::string>& argv, char* const* envp, int idle_seconds) {
    poller.drain();
    Sample s;
    double t0 = now_ms();
    pid_t pid = spawn(argv, envp);
    if (pid < 0) return s;
    double deadline = t0 + kGiveUpMs;
    if (Window w = poller.wait_for_map(pid, deadline)) {
        s.map_ms = now_ms() - t0;
        double painted = poller.wait_for_paint(w, t0, deadline);
        if (painted >= 0) s.paint_ms = painted - t0;
    }
    sleep_ms(2000);
    s.use = usage(pid, idle_seconds);
    end(pid);
    return s;
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The process's own environment, without compositing switched off or with it.
struct Environment {
    std::string name;
    std::vector<std::string> vars;
    std::vector<char*> envp;
};

Environment environment(const std::string& name, bool compositing) {
    Environment e{name, {}, {}};
    for (char** v = environ; *v; ++v)
        if (!std::string_view(*v).starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) e.vars.emplace_back(*v);
    if (!compositing) e.vars.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    for (auto& v : e.vars) e.envp.push_back(v.data());
    e.envp.push_back(nullptr);
    return e;
}

struct Subject {
    std::string name;
    std::vector<std::string> argv;
};

// One subject's samples in one environment.
struct Series {
    std::vector<double> map, paint, cpu;
    std::vector<long> pss;
    void add(const Sample& s) {
        map.push_back(s.map_ms);
        paint.push_back(s.paint_ms);
        pss.push_back(s.use.pss_kb);
        cpu.push_back(s.use.idle_cpu);
    }
};

// Medians of the rounds' own ratios, a against b: a drift of the machine's speed between
// rounds cancels out.
void print_ratios(const std::string& what, const Series& a, const Series& b) {
    std::vector<double> paint, pss, cpu;
    for (std::size_t i = 0; i < a.paint.size() && i < b.paint.size(); ++i) {
        paint.push_back(ratio(a.paint[i], b.paint[i]));
        pss.push_back(ratio(double(a.pss[i]), double(b.pss[i])));
        cpu.push_back(ratio(a.cpu[i], b.cpu[i]));
    }
    std::printf("  %-34s first paint %.2f  PSS %.2f  idle CPU %.2f\n", what.c_str(), median(paint), median(pss),
                median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, idle_seconds = 5;
    std::string program = std::string(VELMORA_BINARY_DIR) + "/app/velmora-vpn", before;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--trace") g_trace = true;
        else if (a == "--program" && i + 1 < argc) program = argv[++i];
        else if (a == "--before" && i + 1 < argc) before = argv[++i];
        else if (a == "--idle" && i + 1 < argc) idle_seconds = std::max(1, std::atoi(argv[++i]));
        else rounds = std::max(1, std::atoi(argv[i]));
    }
    PageServer server;
    server.start();
    Poller poller;
    std::vector<Subject> subjects;
    if (!before.empty()) subjects.push_back({"before", {before}});
    subjects.push_back({"ours", {program}});
    subjects.push_back({"MiniBrowser", {kMiniBrowser, "http://127.0.0.1:" + std::to_string(server.port) + "/"}});
    std::vector<Environment> envs;
    envs.push_back(environment("tests (WEBKIT_DISABLE_COMPOSITING_MODE=1)", false));
    envs.push_back(environment("desktop (compositing allowed, GL in software)", true));
    // series[environment][subject]
    std::vector<std::vector<Series>> series(envs.size(), std::vector<Series>(subjects.size()));
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t e = 0; e < envs.size(); ++e) {
            for (std::size_t k = 0; k < subjects.size(); ++k) {
                Sample s = sample(poller, subjects[k].argv, envs[e].envp.data(), idle_seconds);
                std::printf("round %d, %s, %s: map %.0f ms, paint %.0f ms, PSS %ld kB, idle CPU %.1f%%\n", r + 1,
                            envs[e].name.substr(0, envs[e].name.find(' ')).c_str(), subjects[k].name.c_str(), s.map_ms,
                            s.paint_ms, s.use.pss_kb, s.use.idle_cpu);
                std::fflush(stdout);
                if (s.paint_ms < 0) {
                    std::fprintf(stderr, "startup_bench: a window never showed the page\n");
                    return 1;
                }
                series[e][k].add(s);
            }
        }
    }
    std::printf("\nmedians of %d rounds; idle CPU over %d s, 2 s after the first paint\n", rounds, idle_seconds);
    for (std::size_t e = 0; e < envs.size(); ++e) {
        std::printf("%s\n  %-12s %10s %16s %12s %14s\n", envs[e].name.c_str(), "", "map ms", "first paint ms",
                    "PSS kB", "idle CPU %");
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const Series& x = series[e][k];
            std::printf("  %-12s %10.0f %16.0f %12ld %14.1f\n", subjects[k].name.c_str(), median(x.map),
                        median(x.paint), median(x.pss), median(x.cpu));
        }
    }
    const std::size_t ours = before.empty() ? 0 : 1, mini = ours + 1;
    std::printf("\nratios (median of the rounds' own ratios)\n");
    for (std::size_t e = 0; e < envs.size(); ++e) {
        const std::string where = envs[e].name.substr(0, envs[e].name.find(' '));
        if (!before.empty()) print_ratios("ours / before, " + where, series[e][ours], series[e][0]);
        print_ratios("ours / MiniBrowser, " + where, series[e][ours], series[e][mini]);
    }
    if (!before.empty()) print_ratios("before: desktop / tests", series[1][0], series[0][0]);
    print_ratios("ours: desktop / tests", series[1][ours], series[0][ours]);
    return 0;
}
