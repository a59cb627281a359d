// The round trip of the page's `http` command: from a script of the page through the bridge,
// http_fetch, a loopback server and back to the page's promise, next to the `curl` tool
// making the same request from the shell (one process per request, as a shell script would).
// Prints both means and their ratio. Run it with bench/http_bridge_bench.sh (Xvfb and a
// private session bus).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "support/http_server.hpp"
#include "tests/shell/harness.hpp"
#include "gui_page_assets.hpp"

namespace {

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    support::HttpServer server;
    server.get("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"balance":12345})", "application/json");
    });
    server.start();
    const std::string url = server.url("/ping");

    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    // The test page, not the product page: its start-up would call the seller's servers.
    harness::Harness h(assets::gui_page_assets(), o);

    // Timed inside the page, from each call to its promise's answer. The page's clock is
    // coarse (whole milliseconds), so the mean over all rounds is taken, not the median.
    nlohmann::json page = h.call("const url = " + nlohmann::json(url).dump() + ", rounds = " + std::to_string(rounds) + R"(;
        for (let i = 0; i < 20; i++) await shellBridge.invoke('http', {request: {method: 'GET', url}});
        const t = performance.now();
        for (let i = 0; i < rounds; i++) {
            const r = await shellBridge.invoke('http', {request: {method: 'GET', url}});
            if (r.status !== 200) throw new Error('status ' + r.status);
        }
        return (performance.now() - t) / rounds;
    )");
    const double bridge = page.get<double>();

    std::vector<double> curl;
    for (int i = 0; i < rounds; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto run = engine::run_captured("curl", {"-s", "--noproxy", "*", url});
        if (!run || !run->exited_zero()) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }

    double sum = 0;
    for (double v : curl) sum += v;
    double b = bridge, c = sum / static_cast<double>(curl.size());
    std::printf("http command, page to loopback server and back: mean %.3f ms over %d rounds\n", b, rounds);
    std::printf("curl from the shell, same request:              mean %.3f ms over %d rounds\n", c, rounds);
    std::printf("ratio (bridge / curl): %.2f\n", b / c);
    return 0;
}
