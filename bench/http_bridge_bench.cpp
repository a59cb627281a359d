// The round trip of the page's `http` command: from a script of the page through the bridge,
// http_fetch, a loopback server and back to the page's promise, next to the `curl` tool
// making the same request from the shell (one process per request, as a shell script would).
// Three replies: 27 bytes of JSON, 1 MB and 32 MiB (the bridge's limit). The two arms take
// turns round by round, so that whatever else the machine does lands on both. Prints both
// means and their ratio per size. Run it with bench/http_bridge_bench.sh (Xvfb and a private
// session bus).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/http.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "support/http_server.hpp"
#include "tests/shell/harness.hpp"
#include "gui_page_assets.hpp"

namespace {

struct Size {
    const char* name;
    std::string path;
    std::string body;
    int calls_per_round;
};

// Text that JSON carries without escapes, as a subscription's Base64 is.
std::string letters(std::size_t n) {
    std::string out(n, 'a');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// `calls` requests from the page, timed inside it, in milliseconds for all of them. The
// page's clock is coarse (whole milliseconds), so a round times several calls.
double bridge_round(harness::Harness& h, const std::string& url, std::size_t length, int calls) {
    nlohmann::json ms = h.call("const url = " + nlohmann::json(url).dump() + ", calls = " + std::to_string(calls) +
                               ", length = " + std::to_string(length) + R"(;
        const t = performance.now();
        for (let i = 0; i < calls; i++) {
            const r = await shellBridge.invoke('http', {request: {method: 'GET', url}});
            if (r.status !== 200 || r.body.length !== length) throw new Error('status ' + r.status);
        }
        return performance.now() - t;
    )");
    return ms.get<double>();
}

double curl_round(const std::string& url, std::size_t length, int calls) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        auto run = engine::run_captured("curl", {"-s", "--noproxy", "*", url});
        if (!run || !run->exited_zero() || run->out.size() != length) {
            std::fprintf(stderr, "curl failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    std::vector<Size> sizes = {
        {"27 B", "/ping", R"({"ok":true,"balance":12345})", 10},
        {"1 MB", "/mb", letters(1000000), 2},
        {"32 MiB", "/limit", letters(app::kMaxReplyBody), 1},
    };
    support::HttpServer server;
    for (const Size& s : sizes) {
        const std::string* body = &s.body;
        server.get(s.path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(*body, "application/json");
        });
    }
    server.start();

    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    // The test page, not the product page: its start-up would call the seller's servers.
    harness::Harness h(assets::gui_page_assets(), o);

    for (const Size& s : sizes) {
        const std::string url = server.url(s.path);
        // Warm both roads: the page's bridge and code, curl's binary in the page cache.
        bridge_round(h, url, s.body.size(), s.calls_per_round);
        curl_round(url, s.body.size(), s.calls_per_round);
        double bridge = 0, curl = 0;
        for (int r = 0; r < rounds; ++r) {
            // Which arm goes first changes every round too, so neither always follows the other.
            if (r % 2 == 0) {
                bridge += bridge_round(h, url, s.body.size(), s.calls_per_round);
                curl += curl_round(url, s.body.size(), s.calls_per_round);
            } else {
                curl += curl_round(url, s.body.size(), s.calls_per_round);
                bridge += bridge_round(h, url, s.body.size(), s.calls_per_round);
            }
        }
        const double calls = static_cast<double>(rounds) * s.calls_per_round;
        const double b = bridge / calls, c = curl / calls;
        std::printf("%-7s reply: http command (page to loopback and back) mean %9.3f ms, curl from the shell "
                    "mean %9.3f ms, over %d rounds of %d calls each, alternating; ratio (bridge / curl) %.2f\n",
                    s.name, b, c, rounds, s.calls_per_round, b / c);
    }
    return 0;
}
