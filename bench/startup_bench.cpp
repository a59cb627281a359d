// Cold start and memory of the program against WebKitGTK's own MiniBrowser showing the same
// page, in one run, printed as ratios. Run it through bench/startup_bench.sh (a display).
//
// Cold start: from just before the process is started until the page has finished loading.
// Ours reports the load from inside (the shell's load-changed, in a child started in
// "--ours" mode that runs the program's own setup and commands over the real page table);
// MiniBrowser's page, served from a loopback HTTP server, requests a beacon on its load
// event. Memory: the summed PSS of the process and its WebKit children (proc-usage), taken
// a moment after the load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "app/config/packaged_context.hpp"
#include "ui_assets.hpp"

extern char** environ;

namespace {

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int run_ours() {
    shell::Builder b;
    b.setup(app::setup_app).invoke_handler(app::dispatch_command);
    auto application = b.build(app::packaged_context(assets::ui_assets()));
    application->start();
    shell::Window* w = application->handle().window("main");
    g_signal_connect(w->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) {
                             std::printf("loaded %.3f\n", now_ms());
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);  // until the bench kills us
    return 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Serves the page folder on 127.0.0.1; notes when the page's load beacon arrives.
struct PageServer {
    int fd = -1;
    int port = 0;
    std::atomic<double> beacon{0};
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
            std::string path = req.substr(4, req.find(' ', 4) - 4);
            if (path.find('?') != std::string::npos) path.resize(path.find('?'));
            std::string body, type = "application/octet-stream";
            if (path == "/__loaded") {
                beacon = now_ms();
            } else if (path == "/" || path == "/index.html") {
                body = slurp(std::string(VELMORA_SOURCE_DIR) + "/ui/index.html");
                auto end = body.rfind("</body>");
                body.insert(end == std::string::npos ? body.size() : end,
                            "<script>addEventListener('load', function () { fetch('/__loaded'); });</script>");
                type = "text/html; charset=utf-8";
            } else if (path.find("..") == std::string::npos) {
                std::string file = path == "/jsQR.min.js" ? std::string(VELMORA_BINARY_DIR) + "/ui_extra/jsQR.min.js"
                                                          : std::string(VELMORA_SOURCE_DIR) + "/ui" + path;
                body = slurp(file);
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

long pss_kb(pid_t pid) {
    std::string cmd = "/work/shared/tools/proc-usage " + std::to_string(pid) + " 1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[256] = {0};
    long pss = -1;
    if (fgets(line, sizeof line, p)) {
        const char* at = std::strstr(line, "pss_kb ");
        if (at) pss = std::atol(at + 7);
    }
    pclose(p);
    return pss;
}

struct Sample {
    double start_ms = -1;
    long pss = -1;
};

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

Sample sample_ours() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    double t0 = now_ms();
    pid_t pid = spawn({"/proc/self/exe", "--ours"}, p[1]);
    close(p[1]);
    FILE* in = fdopen(p[0], "r");
    char line[128];
    Sample s;
    if (fgets(line, sizeof line, in)) s.start_ms = std::atof(line + 7) - t0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    s.pss = pss_kb(pid);
    end(pid);
    fclose(in);
    return s;
}

Sample sample_minibrowser(PageServer& server) {
    server.beacon = 0;
    double t0 = now_ms();
    pid_t pid = spawn({"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                       "http://127.0.0.1:" + std::to_string(server.port) + "/"},
                      -1);
    Sample s;
    while (server.beacon == 0 && now_ms() - t0 < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (server.beacon != 0) s.start_ms = server.beacon - t0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    s.pss = pss_kb(pid);
    end(pid);
    return s;
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--ours") return run_ours();
    const int rounds = 5;
    PageServer server;
    server.start();
    std::vector<double> ours_ms, mini_ms;
    std::vector<long> ours_kb, mini_kb;
    for (int i = 0; i < rounds; ++i) {
        Sample o = sample_ours();
        Sample m = sample_minibrowser(server);
        ours_ms.push_back(o.start_ms);
        ours_kb.push_back(o.pss);
        mini_ms.push_back(m.start_ms);
        mini_kb.push_back(m.pss);
    }
    double om = median(ours_ms), mm = median(mini_ms);
    long ok = median(ours_kb), mk = median(mini_kb);
    std::printf("cold start to page loaded (median of %d): ours %.0f ms, MiniBrowser %.0f ms, ratio %.2f\n", rounds,
                om, mm, mm > 0 ? om / mm : 0.0);
    std::printf("PSS with WebKit processes (median of %d): ours %ld kB, MiniBrowser %ld kB, ratio %.2f\n", rounds, ok,
                mk, mk > 0 ? double(ok) / double(mk) : 0.0);
    return 0;
}
