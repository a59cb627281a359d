// What a person waits for on the page, each next to its floor measured in the same run:
//   start -> home screen showing the chosen server   vs   one load_subscription round trip
//   power click -> "Подключено"                      vs   the core's own start to listening
// The program is the real shell with setup_app and dispatch_command over the real page
// table; the cabinet and the subscription are the fake cabinet on loopback, the core is the
// stand-in. Run it under a display and a private bus: tests/support/gui-run build/bench/page_flow_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "engine/child.hpp"
#include "engine/process.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/fake_cabinet.hpp"
#include "support/loopback.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRounds = 7;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string js_text(const std::string& s) { return json(s).dump(); }

struct Rig {
    support::DesktopSandbox desk;
    support::TempDir appdir{"velmora-bench-appdir"};
    support::TempDir web_data{"velmora-bench-webdata"};
    support::FakeCabinet cabinet;
    support::VmessServer vpn;
    std::string link;

    Rig() {
        auto core = appdir / "usr" / "lib" / "velmora-vpn" / "core";
        std::filesystem::create_directories(core);
        std::filesystem::create_symlink(support::support_file("xray"), core / "xray");
        setenv("APPDIR", appdir.path().c_str(), 1);
        link = cabinet.serve_subscription("own", support::subscription_body(
                                                     {support::vmess_config(vpn, "Амстердам"),
                                                      support::vmess_config(vpn, "Франкфурт")}));
        cabinet.scenario([&](support::CabinetScenario& s) { s.subscriptions = {support::cabinet_subscription(1, link)}; });
    }

    std::unique_ptr<harness::Harness> launch() {
        harness::Options o;
        o.setup = app::setup_app;
        o.handler = app::dispatch_command;
        o.data_dir = web_data.path();
        return std::make_unique<harness::Harness>(assets::ui_assets(), std::move(o));
    }

    // Signs the page in once; later starts find the tokens in the web view's storage.
    void store_tokens() {
        auto h = launch();
        auto tokens = cabinet.sign_in("bench@example.test");
        for (auto [key, value] : {std::pair{"vm_base", cabinet.base()}, {"vm_access", tokens.access},
                                  {"vm_refresh", tokens.refresh}, {"vm_expires", std::string("0")}})
            h->eval(std::string("localStorage.setItem('") + key + "', " + js_text(value) + "); 0");
    }
};

std::string text(harness::Harness& h, const char* id) {
    return h.eval(std::string("document.getElementById('") + id + "').textContent").get<std::string>();
}

// The core as the engine starts it, on the configuration the engine last wrote, until its
// SOCKS port accepts.
double core_start_ms() {
    auto config = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "xray-config.json";
    auto started = Clock::now();
    auto core = engine::new_command(support::support_file("xray").string())
                    .arg("run").arg("-c").arg(config.string())
                    .stdout_to(engine::Stdio::null())
                    .stderr_to(engine::Stdio::null())
                    .spawn();
    if (!core) return -1;
    bool up = support::wait_loopback_accepts(10808, 6000);
    double took = ms_since(started);
    core.value().kill();
    core.value().wait();
    return up ? took : -1;
}

}  // namespace

int main() {
    Rig rig;
    rig.store_tokens();
    std::vector<double> to_home, round_trip, to_connected, core_alone;
    for (int i = 0; i < kRounds; ++i) {
        auto started = Clock::now();
        auto h = rig.launch();
        h->wait_until([&] { return text(*h, "serverName") == "Амстердам"; }, std::chrono::seconds(30));
        to_home.push_back(ms_since(started));

        auto asked = Clock::now();
        harness::Outcome loaded = h->invoke("load_subscription", {{"url", rig.link}, {"hwid", "bench"}});
        round_trip.push_back(ms_since(asked));
        if (!loaded.ok) std::fprintf(stderr, "load_subscription: %s\n", loaded.error.c_str());

        // Timed inside the page, from the click event to the state line's change, so that the
        // synthetic pointer's own delays do not count.
        h->eval("document.getElementById('power').scrollIntoView({block: 'center'});"
                "window.clickedAt = 0; window.connectedAt = 0;"
                "document.getElementById('power').addEventListener('click', () => clickedAt = performance.now(), true);"
                "new MutationObserver(() => { if (document.getElementById('stateText').textContent.startsWith('Подключено'))"
                " connectedAt = connectedAt || performance.now(); }).observe(document.getElementById('stateText'),"
                " {childList: true, characterData: true, subtree: true}); 0");
        h->click("#power");
        h->wait_until([&] { return h->eval("connectedAt > 0").get<bool>(); }, std::chrono::seconds(30));
        to_connected.push_back(h->eval("connectedAt - clickedAt").get<double>());
        h->click("#power");
        h->wait_until([&] { return text(*h, "stateText") == "Нажмите для подключения"; }, std::chrono::seconds(30));
        h.reset();
        core_alone.push_back(core_start_ms());
    }
    double home = median(to_home), trip = median(round_trip), connected = median(to_connected),
           core = median(core_alone);
    std::printf("medians of %d rounds\n", kRounds);
    std::printf("start to home with the server: %8.1f ms   load_subscription alone: %7.1f ms   ratio %.1f\n", home,
                trip, home / trip);
    std::printf("power click to connected:      %8.1f ms   core start to listening: %7.1f ms   ratio %.2f\n",
                connected, core, connected / core);
    return 0;
}
