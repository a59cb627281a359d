// The server sheet in the program under Xvfb with a provider-sized subscription: 10,000
// servers served by the fake cabinet as a guest link, loaded by the real load_subscription.
// The sheet opens, scrolls through the whole list with the view always filled, keeps only a
// small part of the list in the document, and both ends are picked by real pointer clicks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using support::ProgramPage;

constexpr int kServers = 10000;
// Markup in the last name, so that the far end also shows what it was given, literally.
const std::string kLastName = "<b>Последний</b> & <img src=x>";
// Far fewer than the list: what the view and a margin round it hold.
constexpr int kMostRows = 100;

std::string server_name(int i) { return i == kServers - 1 ? kLastName : "Сервер " + std::to_string(i + 1); }

class ServerSheet : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> configs;
        configs.reserve(kServers);
        for (int i = 0; i < kServers; ++i)
            configs.push_back(support::server_config(server_name(i), "s" + std::to_string(i) + ".example.net", "ws"));
        link = cabinet.serve_subscription("big", support::subscription_body(configs));
        page = std::make_unique<ProgramPage>(std::map<std::string, std::string>{{"vm_guest_subscription", link}});
        ASSERT_TRUE(page->wait_text("serverName", "Сервер 1", 60s)) << page->text("serverName");
    }

    // The rows in the document: how many, and the first and last one's name.
    json drawn() {
        return page->js("(() => { const rows = document.querySelectorAll('#serverList .server');"
                        " const name = (r) => r && r.querySelector('.grow > div').textContent;"
                        " return [rows.length, name(rows[0]), name(rows[rows.length - 1])]; })()");
    }
    void scroll_to(const std::string& where) {
        page->js("(() => { const p = document.querySelector('#sheet .panel'); p.scrollTop = " + where + "; })(), 0");
    }
    void open_sheet() {
        page->click("#serverPick");
        ASSERT_TRUE(page->wait_shown("sheet"));
        ASSERT_TRUE(page->h().wait_until([&] { return drawn()[0].get<int>() > 0; }, 30s));
    }

    support::FakeCabinet cabinet;
    std::string link;
    std::unique_ptr<ProgramPage> page;
};

TEST_F(ServerSheet, OpensWithFewRowsAndPicksTheLastAndTheFirstServer) {
    open_sheet();
    json rows = drawn();
    EXPECT_LT(rows[0].get<int>(), kMostRows);
    EXPECT_EQ(rows[1], "Сервер 1");
    EXPECT_EQ(page->js("document.querySelector('#serverList .server').getAttribute('aria-selected')"), "true");

    scroll_to("p.scrollHeight");
    ASSERT_TRUE(page->h().wait_until([&] { return drawn()[2] == kLastName; }, 30s)) << drawn().dump();
    EXPECT_LT(drawn()[0].get<int>(), kMostRows);
    page->h().screenshot("server_sheet_end");
    // Shown as text: the name's markup made no elements.
    EXPECT_EQ(page->js("document.querySelectorAll('#serverList b, #serverList img').length"), 0);
    page->click("#serverList .server:last-child");
    ASSERT_TRUE(page->wait_shown("sheet", false));
    EXPECT_EQ(page->text("serverName"), kLastName);
    EXPECT_EQ(page->text("serverTransport"), "tls · ws");
    EXPECT_EQ(page->stored("vm_server"), std::to_string(kServers - 1));

    // Reopened, the last server carries the mark wherever the view is; back at the top the
    // first one is picked.
    open_sheet();
    scroll_to("p.scrollHeight");
    ASSERT_TRUE(page->h().wait_until([&] { return drawn()[2] == kLastName; }, 30s));
    EXPECT_EQ(page->js("[...document.querySelectorAll('#serverList .server[aria-selected=true]')]"
                       ".map(r => r.querySelector('.grow > div').textContent)"),
              json::array({kLastName}));
    scroll_to("0");
    ASSERT_TRUE(page->h().wait_until([&] { return drawn()[1] == "Сервер 1"; }, 30s)) << drawn().dump();
    EXPECT_EQ(page->js("document.querySelectorAll('#serverList .server[aria-selected=true]').length"), 0);
    page->click("#serverList .server:first-child");
    ASSERT_TRUE(page->wait_shown("sheet", false));
    EXPECT_EQ(page->text("serverName"), "Сервер 1");
    EXPECT_EQ(page->stored("vm_server"), "0");
}

// A load that ends while the sheet is open, scrolled to the far end of the 10,000: the
// sheet shows the 20 servers the subscription now has, and a real click on one of its rows
// chooses that server.
TEST_F(ServerSheet, AListReloadedUnderTheOpenSheetIsTheOneShownAndPicked) {
    open_sheet();
    scroll_to("p.scrollHeight");
    ASSERT_TRUE(page->h().wait_until([&] { return drawn()[2] == kLastName; }, 30s)) << drawn().dump();
    std::vector<std::string> configs;
    for (int i = 0; i < 20; ++i)
        configs.push_back(support::server_config("Новый " + std::to_string(i + 1), "n" + std::to_string(i) + ".example.net", "tcp"));
    cabinet.serve_subscription("big", support::subscription_body(configs));
    page->js("loadSubscription(), 0");
    ASSERT_TRUE(page->h().wait_until([&] { return drawn()[2] == "Новый 20"; }, 30s)) << drawn().dump();
    EXPECT_TRUE(page->shown("sheet"));
    page->click("#serverList .server:nth-last-child(4)");
    ASSERT_TRUE(page->wait_shown("sheet", false));
    EXPECT_EQ(page->text("serverName"), "Новый 17");
    EXPECT_EQ(page->text("serverTransport"), "tls · tcp");
    EXPECT_EQ(page->stored("vm_server"), "16");
}

// The rows are buttons: Tab goes from row to row past those drawn at first (the view follows
// the focus, and the rows follow the view), and Return picks the focused one.
TEST_F(ServerSheet, TabWalksTheRowsAndReturnPicks) {
    open_sheet();
    page->js("document.querySelector('#serverList .server').focus(), 0");
    constexpr int kTabs = 30;
    for (int i = 0; i < kTabs; ++i) page->h().press_key("Tab");
    const std::string want = "Сервер " + std::to_string(kTabs + 1);
    auto focused = [&] {
        return page->js("(() => { const f = document.activeElement;"
                        " return f && f.matches('#serverList .server') ? f.querySelector('.grow > div').textContent : ''; })()");
    };
    ASSERT_TRUE(page->h().wait_until([&] { return focused() == want; })) << focused().dump();
    EXPECT_EQ(page->js("(() => { const p = document.querySelector('#sheet .panel').getBoundingClientRect();"
                       " const r = document.activeElement.getBoundingClientRect();"
                       " return r.top >= p.top && r.bottom <= p.bottom; })()"),
              true);
    EXPECT_LT(drawn()[0].get<int>(), kMostRows);
    page->h().press_key("Return");
    ASSERT_TRUE(page->wait_shown("sheet", false));
    EXPECT_EQ(page->text("serverName"), want);
    EXPECT_EQ(page->stored("vm_server"), std::to_string(kTabs));
}

// Step by step through the whole list, a view's height at a time: after each step the rows
// drawn cover every part of the list that is in view, follow each other in list order, and
// stay few. Each step waits (frame by frame, generously) for the page to have caught up.
TEST_F(ServerSheet, ScrollsThroughTheWholeListWithTheViewAlwaysFilled) {
    open_sheet();
    // The walk lives in the page and goes a batch of steps per call, so that no one call
    // runs long on a busy machine.
    page->js(R"js(window.sheetWalk = (() => {
        const panel = document.querySelector('#sheet .panel');
        const list = document.getElementById('serverList');
        const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
        const nameOf = (row) => row.querySelector('.grow > div').textContent;
        const numberOf = (row) => Number(/^Сервер (\d+)$/.exec(nameOf(row))?.[1] ?? 0);
        const look = () => {
          const rows = list.querySelectorAll('.server');
          const view = panel.getBoundingClientRect();
          const box = list.getBoundingClientRect();
          const top = Math.max(view.top + panel.clientTop, box.top);
          const bottom = Math.min(view.top + panel.clientTop + panel.clientHeight, box.bottom);
          const first = rows[0].getBoundingClientRect();
          const last = rows[rows.length - 1].getBoundingClientRect();
          let ordered = true;
          for (let i = 1; i < rows.length; ++i)
            if (numberOf(rows[i]) && numberOf(rows[i]) !== numberOf(rows[i - 1]) + 1) ordered = false;
          // The gap under the last row is part of the list, not a hole in it.
          return { count: rows.length, covered: first.top <= top + 0.5 && last.bottom + 8 >= bottom - 0.5,
                   ordered, first: nameOf(rows[0]), last: nameOf(rows[rows.length - 1]) };
        };
        const walk = { steps: 0, most: 0, seen: 0, faults: [], done: false };
        return async (batch) => {
          for (let n = 0; n < batch && !walk.done; ++n) {
            let now = look();
            for (let f = 0; f < 600 && !now.covered; ++f) {
              await frame();
              now = look();
            }
            walk.most = Math.max(walk.most, now.count);
            if (!now.covered || !now.ordered) walk.faults.push({ at: panel.scrollTop, ...now });
            if (now.last === )js" + json(kLastName).dump() + R"js() ++walk.seen;
            if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1) {
              walk.done = true;
              break;
            }
            panel.scrollTop += panel.clientHeight;
            ++walk.steps;
            await frame();
          }
          return { ...walk, faults: walk.faults.slice(0, 5), faultCount: walk.faults.length };
        };
      })(), 0)js");
    json report;
    do {
        report = page->h().call("return await sheetWalk(10);");
    } while (!report["done"].get<bool>() && report["steps"].get<int>() < 100000);
    EXPECT_EQ(report["faultCount"], 0) << report.dump();
    EXPECT_GT(report["steps"].get<int>(), 100) << report.dump();
    EXPECT_LT(report["most"].get<int>(), kMostRows) << report.dump();
    EXPECT_GE(report["seen"].get<int>(), 1) << report.dump();
}

}  // namespace
