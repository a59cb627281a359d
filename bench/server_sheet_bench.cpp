// How long the server sheet takes to show its first rows after the press on the chosen server,
// with a 5-server and a 10,000-server subscription, in one run; the goal is a ratio under 2.
// A 50-server list is timed as well, to tell the cost of a list that scrolls at all from that
// of its length.
// The program is the real shell with setup_app and dispatch_command over the real page table;
// each subscription is a guest link on the fake cabinet, loaded by the real load_subscription.
// The press is a real pointer click; it is timed inside the page, from the click event to the
// first task after the frame that holds the rows (a frame callback, then a zero-delay timer).
// load_subscription as the page sees it (fetch, parse, reply, the page's JSON) is reported for
// both sizes too: it runs before the press, not inside it.
// Run it under a display and a private bus: tests/support/gui-run build/bench/server_sheet_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using nlohmann::json;

constexpr int kRounds = 15;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double to_rows = 0;     // press -> first rows painted, ms (median)
    double round_trip = 0;  // load_subscription as the page sees it, ms (median)
    int rows = 0;           // rows in the document once shown
};

Figures measure(support::FakeCabinet& cabinet, const std::string& link) {
    support::TempDir web_data("velmora-bench-webdata");
    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    o.data_dir = web_data.path();
    auto h = std::make_unique<harness::Harness>(assets::ui_assets(), std::move(o));
    h->eval("localStorage.clear(); localStorage.setItem('vm_guest_subscription', " + json(link).dump() + "); 0");
    h->eval("setTimeout(() => location.reload(), 0); 0");
    h->wait_for_load();
    auto server_name = [&] { return h->eval("document.getElementById('serverName').textContent").get<std::string>(); };
    if (!h->wait_until([&] { return server_name() == "Сервер 1"; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "the subscription did not load: %s\n", server_name().c_str());
        std::exit(1);
    }
    h->eval("document.getElementById('serverPick').scrollIntoView({block: 'center'});"
            "window.pressedAt = 0; window.paintedAt = 0;"
            "document.addEventListener('click', (event) => {"
            "  if (!event.target.closest('#serverPick')) return;"
            "  pressedAt = performance.now(); paintedAt = 0;"
            "  const sheet = document.getElementById('sheet');"
            "  const look = () => requestAnimationFrame(() => {"
            "    if (sheet.classList.contains('hidden') || !document.querySelector('#serverList .server')) return look();"
            "    setTimeout(() => { paintedAt = performance.now(); }, 0);"
            "  });"
            "  look();"
            "}, true); 0");
    Figures out;
    std::vector<double> to_rows, trips;
    for (int i = 0; i < kRounds; ++i) {
        h->wait_until([&] { return h->eval("document.getAnimations().length").get<int>() == 0; });
        h->click("#serverPick");
        // A page busy laying out for longer than one script call may wait is asked again.
        auto painted = [&] {
            try {
                return h->eval("paintedAt > 0").get<bool>();
            } catch (const harness::Failure&) {
                return false;
            }
        };
        if (!h->wait_until(painted, std::chrono::seconds(300))) {
            std::fprintf(stderr, "the sheet showed no rows\n");
            std::exit(1);
        }
        to_rows.push_back(h->eval("paintedAt - pressedAt").get<double>());
        out.rows = h->eval("document.querySelectorAll('#serverList .server').length").get<int>();
        h->eval("document.getElementById('sheet').classList.add('hidden'); 0");

        // Timed in the page, so that handing the list back to this program does not count.
        json trip = h->call("const t = performance.now();"
                            "const list = await window.shellBridge.invoke('load_subscription', {url: " +
                            json(link).dump() + ", hwid: 'bench'});"
                            "return [performance.now() - t, list.length];");
        trips.push_back(trip[0].get<double>());
    }
    out.to_rows = median(to_rows);
    out.round_trip = median(trips);
    return out;
}

}  // namespace

int main() {
    support::FakeCabinet cabinet;
    auto body = [](int count) {
        std::vector<std::string> configs;
        for (int i = 1; i <= count; ++i)
            configs.push_back(support::server_config("Сервер " + std::to_string(i), "s" + std::to_string(i) + ".example.net", "ws"));
        return support::subscription_body(configs);
    };
    std::string small = cabinet.serve_subscription("small", body(5));
    std::string scrolling = cabinet.serve_subscription("scrolling", body(50));
    std::string large = cabinet.serve_subscription("large", body(10000));
    Figures a = measure(cabinet, small);
    Figures b = measure(cabinet, large);
    // For reading the two: a list just long enough to scroll already pays for the scrolling
    // layer that a list of 5 does not need.
    Figures c = measure(cabinet, scrolling);
    std::printf("medians of %d rounds\n", kRounds);
    std::printf("press to first rows painted:   5 servers %8.1f ms (%d rows drawn)   10000 servers %8.1f ms (%d rows drawn)"
                "   ratio %.2f\n",
                a.to_rows, a.rows, b.to_rows, b.rows, b.to_rows / a.to_rows);
    std::printf("for comparison, 50 servers (a list that scrolls): %.1f ms (%d rows drawn)\n", c.to_rows, c.rows);
    std::printf("load_subscription in the page:   5 servers %6.1f ms   10000 servers %8.1f ms\n", a.round_trip,
                b.round_trip);
    return 0;
}
