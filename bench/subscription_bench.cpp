// load_subscription of a 10,000-server Base64 subscription from a loopback server (fetch,
// decode, server list, swap, reply items), next to `base64 -d | jq length` on the same body
// from a file. The two arms take turns round by round, so that whatever else the machine does
// lands on both. Prints both medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/subscription.hpp"
#include "engine/process.hpp"
#include "support/http_server.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
    auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    const std::string body = support::base64(support::many_servers_json(10000), true);
    support::TempDir dir("velmora-bench");
    support::write_file(dir / "sub.txt", body);
    support::HttpServer server;
    server.get("/sub", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
    server.start();

    app::AppState state;
    auto load = [&] {
        auto items = app::load_subscription(state, server.url("/sub"), "bench");
        if (!items || items.value().size() != 10000) {
            std::fprintf(stderr, "load_subscription failed\n");
            std::exit(1);
        }
    };
    const std::string pipeline = "base64 -d '" + (dir / "sub.txt").string() + "' | jq length";
    auto pipe = [&] {
        auto out = engine::run_stdout("sh", {"-c", pipeline});
        if (out != "10000") {
            std::fprintf(stderr, "base64 -d | jq length gave %s\n", out ? out->c_str() : "nothing");
            std::exit(1);
        }
    };
    std::vector<double> ours, tools;
    for (int i = 0; i < rounds; ++i) {
        // Which arm goes first changes every round too, so neither always follows the other.
        if (i % 2 == 0) {
            ours.push_back(timed(load));
            tools.push_back(timed(pipe));
        } else {
            tools.push_back(timed(pipe));
            ours.push_back(timed(load));
        }
    }

    double a = median(ours), b = median(tools);
    std::printf("subscription body: %zu bytes of Base64, 10000 servers\n", body.size());
    std::printf("load_subscription (loopback fetch included): median %.1f ms over %d rounds\n", a, rounds);
    std::printf("base64 -d | jq length on the same body:      median %.1f ms over %d rounds\n", b, rounds);
    std::printf("ratio (load_subscription / tools): %.2f (the arms alternating round by round)\n", a / b);
    return 0;
}
