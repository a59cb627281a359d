// A reply body at the HTTP bridge's limit (app::kMaxReplyBody), plain and gzip-encoded, on
// its way from a loopback server: through http_fetch and the command's result alone, and,
// when a display is there, the whole road to the page's promise through the real shell.
// Each case runs in a process of its own, so that its peak memory (VmHWM) is its own; the
// server stays in this process. Run it with bench/http_reply_bench.sh (Xvfb and a private
// session bus); without a display only the native cases run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/http.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "gui_page_assets.hpp"
#include "support/gzip.hpp"
#include "support/proc_memory.hpp"
#include "support/raw_peer.hpp"
#include "tests/shell/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double peak_mib() { return support::peak_mib(getpid()); }

// A subscription-like body: Base64 text in lines of 76, exactly the limit long.
std::string body_at_limit() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body(app::kMaxReplyBody, '\n');
    for (std::size_t i = 0; i < body.size(); ++i)
        if (i % 77 != 76) body[i] = kAlphabet[(i * 2654435761u >> 7) % 64];
    return body;
}

int native_case(const std::string& url) {
    double before = peak_mib();
    auto start = Clock::now();
    auto reply = app::http_fetch(app::Request{"GET", url, {}, std::nullopt}, app::BodyAs::bytes);
    if (!reply) {
        std::fprintf(stderr, "http_fetch failed: %s\n", reply.error().c_str());
        return 1;
    }
    const std::size_t body = reply.value().body.size();
    shell::CommandResult result = app::http_reply_result(std::move(reply.value()));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%8.1f ms  body %zu B, JSON %zu B beside it  peak %.1f MiB (%.1f MiB before the call)\n", ms, body,
                result.text.size(), peak_mib(), before);
    return 0;
}

int page_case(const std::string& url) {
    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    // The test page, not the product page: its start-up would call the seller's servers.
    harness::Harness h(assets::gui_page_assets(), o);
    double before = peak_mib();
    auto start = Clock::now();
    nlohmann::json page = h.call("const url = " + nlohmann::json(url).dump() + R"(;
        const t = performance.now();
        const r = await shellBridge.invoke('http', {request: {method: 'GET', url}});
        return {ms: performance.now() - t, status: r.status, length: r.body.length};
    )");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::optional<pid_t> web_process = support::web_process_of(getpid());
    const double web = web_process ? support::peak_mib(*web_process) : 0;
    std::printf("%8.1f ms  (%.1f ms in the page) status %d, %zu characters  peak %.1f MiB (%.1f MiB before), "
                "web process peak %.1f MiB\n",
                ms, page["ms"].get<double>(), page["status"].get<int>(), page["length"].get<std::size_t>(),
                peak_mib(), before, web);
    return 0;
}

bool run_case(const std::string& self, const char* title, const std::string& mode, const std::string& url) {
    std::printf("%-34s", title);
    std::fflush(stdout);
    auto run = engine::run_captured(self, {mode, url});
    if (!run || !run->exited_zero()) {
        std::printf("failed\n%s", run ? run->err.c_str() : "");
        return false;
    }
    std::printf("%s", run->out.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    if (argc == 3 && std::string(argv[1]) == "--native") return native_case(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--page") return page_case(argv[2]);

    const std::string body = body_at_limit();
    const std::string plain = support::RawPeer::reply(200, body, {"content-type: text/plain"});
    const std::string gzip = support::RawPeer::reply(200, support::gzip(body), {"content-encoding: gzip"});
    support::RawPeer server([&](support::RawConnection& c) {
        std::string req = c.read_request();
        c.send(req.starts_with("GET /gzip ") ? gzip : plain);
    });
    std::printf("a reply of %zu bytes (the limit), %zu bytes gzip-encoded\n", body.size(), gzip.size());

    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    bool ok = run_case(self, "http_fetch and JSON, plain:", "--native", server.url("/plain")) &&
              run_case(self, "http_fetch and JSON, gzip:", "--native", server.url("/gzip"));
    if (std::getenv("DISPLAY")) {
        ok = ok && run_case(self, "page to server and back, plain:", "--page", server.url("/plain")) &&
             run_case(self, "page to server and back, gzip:", "--page", server.url("/gzip"));
    } else {
        std::printf("no display: the page cases need bench/http_reply_bench.sh\n");
    }
    return ok ? 0 : 1;
}
