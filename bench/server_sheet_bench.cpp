// How long the server sheet takes to show its first rows after the press on the chosen server,
// with a 5-server and a 10,000-server subscription, in one run; the goal is a ratio under 2.
// A 50-server list is timed as well, to tell the cost of a list that scrolls at all from that
// of its length.
// The program is the real shell with setup_app and dispatch_command over the real page table;
// the subscriptions are served by the fake cabinet and loaded by the real load_subscription
// from the page, which keeps each reply and shows it through its own applyServers before a
// press; the sizes take turns, so that a busy spell of the machine falls on all of them.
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

constexpr int kRounds = 21;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Size {
    std::string name;  // the page's name for the list
    std::string link;
    std::vector<double> to_rows;  // press -> first rows painted, ms
    std::vector<double> trips;    // load_subscription as the page sees it, ms
    int rows = 0;                 // rows in the document once shown
};

std::unique_ptr<harness::Harness> start_page(const std::string& guest_link, support::TempDir& web_data) {
    harness::Options o;
    o.setup = app::setup_app;
    o.handler = app::dispatch_command;
    o.data_dir = web_data.path();
    auto h = std::make_unique<harness::Harness>(assets::ui_assets(), std::move(o));
    h->eval("localStorage.clear(); localStorage.setItem('vm_guest_subscription', " + json(guest_link).dump() + "); 0");
    h->eval("setTimeout(() => location.reload(), 0); 0");
    h->wait_for_load();
    auto server_name = [&] { return h->eval("document.getElementById('serverName').textContent").get<std::string>(); };
    if (!h->wait_until([&] { return server_name() == "Сервер 1"; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "the subscription did not load: %s\n", server_name().c_str());
        std::exit(1);
    }
    h->eval("document.getElementById('serverPick').scrollIntoView({block: 'center'});"
            "window.pressedAt = 0; window.paintedAt = 0; window.lists = {};"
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
    return h;
}

// Loads the size's list in the page, timed there (handing the list back to this program would
// count otherwise), and keeps it for the rounds.
void load(harness::Harness& h, Size& size) {
    json trip = h.call("const t = performance.now();"
                       "const list = await window.shellBridge.invoke('load_subscription', {url: " +
                       json(size.link).dump() + ", hwid: 'bench'});"
                       "lists[" + json(size.name).dump() + "] = list;"
                       "return [performance.now() - t, list.length];");
    size.trips.push_back(trip[0].get<double>());
}

// The page shows the size's list as a load would leave it, and the sheet is opened on it.
void press(harness::Harness& h, Size& size) {
    h.eval("applyServers(lists[" + json(size.name).dump() + "]); 0");
    h.wait_until([&] { return h.eval("document.getAnimations().length").get<int>() == 0; });
    h.click("#serverPick");
    // A page busy laying out for longer than one script call may wait is asked again.
    auto painted = [&] {
        try {
            return h.eval("paintedAt > 0").get<bool>();
        } catch (const harness::Failure&) {
            return false;
        }
    };
    if (!h.wait_until(painted, std::chrono::seconds(300))) {
        std::fprintf(stderr, "the sheet showed no rows\n");
        std::exit(1);
    }
    size.to_rows.push_back(h.eval("paintedAt - pressedAt").get<double>());
    size.rows = h.eval("document.querySelectorAll('#serverList .server').length").get<int>();
    h.eval("document.getElementById('sheet').classList.add('hidden'); 0");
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
    // For reading the two: a list just long enough to scroll already pays for the scrolling
    // layer that a list of 5 does not need.
    Size small{"5", cabinet.serve_subscription("small", body(5))};
    Size large{"10000", cabinet.serve_subscription("large", body(10000))};
    Size scrolling{"50", cabinet.serve_subscription("scrolling", body(50))};
    support::TempDir web_data("velmora-bench-webdata");
    auto h = start_page(large.link, web_data);
    for (int i = 0; i < kRounds; ++i)
        for (Size* size : {&small, &large, &scrolling}) load(*h, *size);
    for (int i = 0; i < kRounds; ++i)
        for (Size* size : {&small, &large, &scrolling}) press(*h, *size);
    double a = median(small.to_rows), b = median(large.to_rows);
    std::printf("medians of %d rounds\n", kRounds);
    std::printf("press to first rows painted:   5 servers %8.1f ms (%d rows drawn)   10000 servers %8.1f ms (%d rows drawn)"
                "   ratio %.2f\n",
                a, small.rows, b, large.rows, b / a);
    std::printf("for comparison, 50 servers (a list that scrolls): %.1f ms (%d rows drawn)\n", median(scrolling.to_rows),
                scrolling.rows);
    std::printf("load_subscription in the page:   5 servers %6.1f ms   10000 servers %8.1f ms\n", median(small.trips),
                median(large.trips));
    return 0;
}
