// The page's `http` command, from a script of the page through the bridge, http_fetch, a
// loopback server and back to the page's promise, next to the `curl` tool making the same
// request from the shell (one process per request, as a shell script would).
//
// Time: replies of 27 bytes, 1 MB and 32 MiB (the bridge's limit), the two arms taking turns
// round by round, so that whatever else the machine does lands on both.
// Bytes: 32 MiB answers of letters, of NULs among letters, of random binary, of NULs alone,
// of the control byte 0x01 and of `"` (the bytes a JSON text escapes): for one call, the peak
// rise of the program's process and of its web process, as resident size (VmHWM) and as
// proportional share (PSS, sampled while the call runs); then the mean time of a call, also
// against letters in the same build. Each in the tests' environment (accelerated compositing
// off, as tests/support/gui-run sets it) and in a person's (compositing allowed).
// Memory over time: the web process after calls close together and a pause.
//
// Each figure comes from a process of its own (one per build, environment and case), so that
// its peaks are its own; the server stays in the driving process. Other builds of this
// benchmark can be named on the command line: each case then runs in every build, side by
// side, the order changing from case to case. Run it with bench/http_bridge_bench.sh (Xvfb
// and a private session bus).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/http.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"
#include "gui_page_assets.hpp"
#include "support/http_server.hpp"
#include "support/proc_memory.hpp"
#include "tests/shell/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Text that JSON carries without escapes, as a subscription's Base64 is.
std::string letters(std::size_t n) {
    std::string out(n, 'a');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// The web process this process started (WebKit's own child).
pid_t web_process() {
    std::optional<pid_t> web = support::web_process_of(getpid());
    if (!web) {
        std::fprintf(stderr, "no web process\n");
        std::exit(1);
    }
    return *web;
}

// ----- curl -----

struct CurlRun {
    double ms = 0;
    double peak_mib = 0;  // the whole process's, from its rusage
};

// Through GNU time, whose rusage of its child is curl's own: a process started from here
// would inherit this one's peak with the bodies the server holds.
CurlRun curl(const std::string& url, std::size_t length) {
    auto start = Clock::now();
    auto run = engine::run_captured("/usr/bin/time", {"-f", "%M", "curl", "-s", "--noproxy", "*", "-o", "/dev/null",
                                                      "-w", "%{size_download}", url});
    CurlRun out{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
    if (!run || !run->exited_zero() || run->out != std::to_string(length)) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    out.peak_mib = std::strtod(run->err.c_str(), nullptr) / 1024.0;
    return out;
}

// ----- one build's process (an arm) -----

std::unique_ptr<harness::Harness> start_shell() {
    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    // A body of control bytes took the build before this bridge more than a minute.
    o.script_timeout = std::chrono::minutes(10);
    // The test page, not the product page: its start-up would call the seller's servers.
    return std::make_unique<harness::Harness>(assets::gui_page_assets(), o);
}

// What the page must see of a body: the bytes read as UTF-8, each invalid sequence one
// U+FFFD, as JavaScript's UTF-16 units; its length and a few units along it.
struct Seen {
    std::size_t length = 0;
    json samples = json::array();  // [position, unit] pairs
};

Seen seen_of(const std::string& body) {
    const std::string text = engine::lossy_utf8(body);
    std::vector<char16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp < 0x10000) {
            units.push_back(static_cast<char16_t>(cp));
        } else {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        i += len;
    }
    Seen seen{units.size()};
    for (std::size_t at : {std::size_t{0}, units.size() / 3, units.size() / 2, units.size() - 1})
        if (at < units.size()) seen.samples.push_back({at, static_cast<int>(units[at])});
    return seen;
}

// `calls` requests from the page, timed inside it, in milliseconds for all of them; the page
// checks each body's length and some of its characters. The page's clock is coarse (whole
// milliseconds), so a round of small replies times several calls.
double bridge_round(harness::Harness& h, const std::string& url, const Seen& seen, int calls) {
    json ms = h.call("const url = " + json(url).dump() + ", calls = " + std::to_string(calls) +
                     ", length = " + std::to_string(seen.length) + ", samples = " + seen.samples.dump() + R"(;
        const t = performance.now();
        for (let i = 0; i < calls; i++) {
            const r = await shellBridge.invoke('http', {request: {method: 'GET', url}});
            if (r.status !== 200 || r.body.length !== length || samples.some(([at, unit]) => r.body.charCodeAt(at) !== unit))
                throw new Error('status ' + r.status + ', ' + r.body.length + ' characters');
        }
        return performance.now() - t;
    )");
    return ms.get<double>();
}

void warm(harness::Harness& h, const std::string& base) {
    bridge_round(h, base + "/ping", seen_of(R"({"ok":true,"balance":12345})"), 10);
    bridge_round(h, base + "/mb", seen_of(letters(1000000)), 2);
    h.spin(std::chrono::seconds(3));
}

// The mean time of the bridge and of curl, alternating, over `rounds`.
json time_arm(const std::string& base, const std::string& path, const std::string& body, int calls, int rounds) {
    const Seen seen = seen_of(body);
    auto h = start_shell();
    warm(*h, base);
    const std::string url = base + path;
    bridge_round(*h, url, seen, calls);
    curl(url, body.size());
    double bridge = 0, tool = 0;
    for (int r = 0; r < rounds; ++r) {
        // Which arm goes first changes every round too, so neither always follows the other.
        auto curl_round = [&] {
            for (int i = 0; i < calls; ++i) tool += curl(url, body.size()).ms;
        };
        if (r % 2) curl_round();
        bridge += bridge_round(*h, url, seen, calls);
        if (r % 2 == 0) curl_round();
    }
    const double n = static_cast<double>(rounds) * calls;
    return {{"ms", bridge / n}, {"curl_ms", tool / n}};
}

// The highest PSS of a process while it runs, read every few milliseconds: the kernel keeps
// a peak of the resident size only.
class PssPeak {
public:
    explicit PssPeak(std::vector<pid_t> pids) : pids_(std::move(pids)), before_(read()), peak_(before_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::vector<double> now = read();
                for (std::size_t i = 0; i < now.size(); ++i) peak_[i] = std::max(peak_[i], now[i]);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The rise of each process over its share when sampling began.
    std::vector<double> stop() {
        stop_ = true;
        thread_.join();
        std::vector<double> rise;
        for (std::size_t i = 0; i < pids_.size(); ++i) rise.push_back(peak_[i] - before_[i]);
        return rise;
    }

private:
    std::vector<double> read() const {
        std::vector<double> out;
        for (pid_t p : pids_) out.push_back(support::pss_mib(p));
        return out;
    }
    std::vector<pid_t> pids_;
    std::vector<double> before_, peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The peak rise of both processes for one call, then its mean time next to curl's.
json peak_arm(const std::string& base, const std::string& path, const std::string& body, int rounds) {
    const Seen seen = seen_of(body);
    auto h = start_shell();
    warm(*h, base);
    const pid_t self = getpid(), web = web_process();
    const double self_before = support::resident_mib(self), web_before = support::resident_mib(web);
    support::reset_peak(self);
    support::reset_peak(web);
    PssPeak pss({self, web});
    const double first_ms = bridge_round(*h, base + path, seen, 1);
    std::vector<double> pss_rise = pss.stop();
    json out = {{"rise", support::peak_mib(self) - self_before},
                {"web_rise", support::peak_mib(web) - web_before},
                {"pss", pss_rise[0]},
                {"web_pss", pss_rise[1]},
                {"first_ms", first_ms}};
    double bridge = 0, tool = 0;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) tool += curl(base + path, body.size()).ms;
        bridge += bridge_round(*h, base + path, seen, 1);
        if (r % 2 == 0) tool += curl(base + path, body.size()).ms;
    }
    out["ms"] = bridge / rounds;
    out["curl_ms"] = tool / rounds;
    return out;
}

// The web process before, after each of `calls` calls close together, and after a pause in
// which the page redraws a line five times a second, as a page that shows what it got does:
// the engine collects its garbage as it draws, and an idle page may keep it for long.
json pile_arm(const std::string& base, const std::string& path, const std::string& body, int calls, int pause_s) {
    const Seen seen = seen_of(body);
    auto h = start_shell();
    warm(*h, base);
    h->call("const line = document.body.appendChild(document.createElement('div'));"
            "setInterval(() => { line.textContent = String(Date.now()); }, 200); return 0;");
    const pid_t self = getpid(), web = web_process();
    json out = {{"web", json::array({support::resident_mib(web)})}, {"self", json::array({support::resident_mib(self)})}};
    for (int i = 0; i < calls; ++i) {
        bridge_round(*h, base + path, seen, 1);
        out["web"].push_back(support::resident_mib(web));
        out["self"].push_back(support::resident_mib(self));
    }
    h->spin(std::chrono::seconds(pause_s));
    out["web"].push_back(support::resident_mib(web));
    out["self"].push_back(support::resident_mib(self));
    return out;
}

// `count` events from the program to a listener of the page, in milliseconds for all of them.
json events_arm(int count) {
    auto h = start_shell();
    h->call("window.got = 0; await shellBridge.listen('update-progress', () => { got++; }); return 0;");
    const std::string payload = R"({"downloaded":3670016,"total":44040192})";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) h->handle().emit("update-progress", payload);
    if (!h->wait_until([&] { return h->eval("got") == count; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the events did not all arrive\n");
        std::exit(1);
    }
    return {{"ms", std::chrono::duration<double, std::milli>(Clock::now() - start).count()}};
}

// ----- the driver -----

struct Body {
    const char* name;
    std::string path;
    std::string (*make)();
};

// Bytes that look random but are the same in every run and build.
std::string random_bytes() {
    std::string out(app::kMaxReplyBody, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

std::string nuls_among_letters() {
    std::string out = letters(app::kMaxReplyBody);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = '\0';
    return out;
}

const std::vector<Body>& bodies() {
    static const std::vector<Body> all = {
        {"27 B", "/ping", [] { return std::string(R"({"ok":true,"balance":12345})"); }},
        {"1 MB", "/mb", [] { return letters(1000000); }},
        {"letters", "/letters", [] { return letters(app::kMaxReplyBody); }},
        {"NULs among letters", "/nuls-mixed", nuls_among_letters},
        {"random binary", "/binary", random_bytes},
        {"NULs alone", "/nuls", [] { return std::string(app::kMaxReplyBody, '\0'); }},
        {"0x01", "/controls", [] { return std::string(app::kMaxReplyBody, '\x01'); }},
        {"quotes", "/quotes", [] { return std::string(app::kMaxReplyBody, '"'); }},
    };
    return all;
}

const Body& body_at(const std::string& path) {
    for (const Body& b : bodies())
        if (b.path == path) return b;
    std::fprintf(stderr, "no body %s\n", path.c_str());
    std::exit(1);
}

int arm_main(int argc, char** argv) {
    // --arm MODE BASE PATH N [M]
    if (argc < 6) return 2;
    const std::string mode = argv[2], base = argv[3], path = argv[4];
    const int n = std::max(1, std::atoi(argv[5])), m = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
    const std::string body = body_at(path).make();
    json out = mode == "time"     ? time_arm(base, path, body, m, n)
               : mode == "peak"   ? peak_arm(base, path, body, n)
               : mode == "events" ? events_arm(n)
                                  : pile_arm(base, path, body, n, m);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// The environment an arm runs in: the tests' (accelerated compositing off, as gui-run sets
// it) or a person's desktop (compositing allowed).
enum class Env { tests, person };
const char* env_name(Env e) { return e == Env::tests ? "tests" : "person"; }

json run_arm(const std::string& program, const std::vector<std::string>& args, Env env = Env::tests) {
    std::vector<std::string> all;
    if (env == Env::tests) all = {"WEBKIT_DISABLE_COMPOSITING_MODE=1", program, "--arm"};
    else all = {"-u", "WEBKIT_DISABLE_COMPOSITING_MODE", program, "--arm"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = engine::run_captured("/usr/bin/env", all);
    if (!run || !run->exited_zero()) {
        std::fprintf(stderr, "%s failed:\n%s", program.c_str(), run ? run->err.c_str() : "");
        std::exit(1);
    }
    return json::parse(run->out.substr(run->out.rfind('{')));
}

// A build named by where it lies: the build directory above bench/.
std::string build_name(const std::string& program) {
    return std::filesystem::path(program).parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    if (argc > 1 && std::string(argv[1]) == "--arm") return arm_main(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<std::string> builds = {std::filesystem::read_symlink("/proc/self/exe")};
    for (int i = 2; i < argc; ++i) builds.push_back(std::filesystem::canonical(argv[i]));
    constexpr int kPileCalls = 7, kPauseS = 20;

    std::map<std::string, std::string> texts;
    for (const Body& b : bodies()) texts[b.path] = b.make();
    support::HttpServer server;
    for (const auto& [path, text] : texts) {
        const std::string* body = &text;
        server.get(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(*body, "application/octet-stream");
        });
    }
    server.start();
    const std::string base = server.url("");
    int turn = 0;
    // Every build once per case, the first of them a different one each time.
    auto each_build = [&](auto&& f) {
        for (std::size_t i = 0; i < builds.size(); ++i) f(builds[(i + turn) % builds.size()]);
        ++turn;
    };

    // BRIDGE_BENCH_BODIES=/letters,/binary runs the 32 MiB calls of these bodies alone.
    std::vector<std::string> big = {"/letters", "/nuls-mixed", "/binary", "/nuls", "/controls", "/quotes"};
    const char* only = std::getenv("BRIDGE_BENCH_BODIES");
    if (only && *only) {
        big.clear();
        for (std::string list = only; !list.empty();) {
            const std::size_t comma = std::min(list.find(','), list.size());
            big.push_back(list.substr(0, comma));
            list.erase(0, std::min(comma + 1, list.size()));
        }
        for (const std::string& path : big) (void)body_at(path);
    }
    const bool everything = !only || !*only;

    std::printf("Time: mean of %d rounds, bridge and curl alternating\n", rounds);
    for (const char* path : {"/ping", "/mb", "/letters"}) {
        if (!everything) break;
        const Body& b = body_at(path);
        const std::size_t size = texts[path].size();
        const int calls = size < 100 ? 10 : size < 2000000 ? 2 : 1;
        each_build([&](const std::string& build) {
            json t = run_arm(build, {"time", base, b.path, std::to_string(rounds), std::to_string(calls)});
            std::printf("  %-18s %-28s http command %9.3f ms, curl %8.3f ms, ratio %.2f\n", b.name,
                        build_name(build).c_str(), t["ms"].get<double>(), t["curl_ms"].get<double>(),
                        t["ms"].get<double>() / t["curl_ms"].get<double>());
        });
    }

    constexpr int kEvents = 2000;
    if (everything) each_build([&](const std::string& build) {
        json e = run_arm(build, {"events", base, "/ping", std::to_string(kEvents)});
        std::printf("  %-18s %-28s %d events to a listener of the page: %.1f ms, %.3f ms each\n", "events",
                    build_name(build).c_str(), kEvents, e["ms"].get<double>(), e["ms"].get<double>() / kEvents);
    });

    std::printf("\nOne call of 32 MiB: peak rise of the program and of its web process over their size before it, "
                "as PSS (sampled) and as resident size (VmHWM - VmRSS), in MiB; then the mean time of %d more calls\n",
                rounds);
    for (Env env : {Env::tests, Env::person}) {
        std::printf("%s environment (%s)\n", env_name(env),
                    env == Env::tests ? "accelerated compositing off" : "compositing allowed");
        std::map<std::string, double> letters_ms;
        for (const std::string& path : big) {
            const Body& b = body_at(path);
            each_build([&](const std::string& build) {
                json p = run_arm(build, {"peak", base, path, std::to_string(rounds)}, env);
                const double ms = p["ms"].get<double>();
                if (path == "/letters") letters_ms[build] = ms;
                const std::string vs_letters =
                    path != "/letters" && letters_ms[build] > 0
                        ? ", " + std::to_string(ms / letters_ms[build]).substr(0, 4) + " x letters"
                        : "";
                std::printf("  %-18s %-22s program PSS +%6.1f (RSS +%6.1f), web process PSS +%6.1f (RSS +%6.1f); "
                            "%7.1f ms (first %7.1f), %5.2f x curl%s\n",
                            b.name, build_name(build).c_str(), p["pss"].get<double>(), p["rise"].get<double>(),
                            p["web_pss"].get<double>(), p["web_rise"].get<double>(), ms, p["first_ms"].get<double>(),
                            ms / p["curl_ms"].get<double>(), vs_letters.c_str());
            });
        }
    }

    if (!everything) return 0;
    std::printf("\n%d calls of 32 MiB of letters close together, then %d s of a page that redraws: resident size "
                "(MiB) before, after each call, after the pause\n",
                kPileCalls, kPauseS);
    each_build([&](const std::string& build) {
        json p = run_arm(build, {"pile", base, "/letters", std::to_string(kPileCalls), std::to_string(kPauseS)});
        for (const char* who : {"web", "self"}) {
            std::string line;
            for (const auto& v : p[who]) line += " " + std::to_string(static_cast<int>(v.get<double>() + 0.5));
            std::printf("  %-28s %-12s%s\n", build_name(build).c_str(),
                        std::string(who) == "web" ? "web process" : "program", line.c_str());
        }
    });
    return 0;
}
