// Double and triple clicks on what opens or closes a sheet, a picker or a dialog, in the
// program under Xvfb with real X presses: the first press does its one thing, and the presses
// after it press nothing, neither in the layer that just opened nor on the page that a closing
// layer uncovered ("Выйти из аккаунта" under a server row, the power button under the sheet's
// overlay, a period under the tariff that opened its picker).
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using CommandOverride = support::ProgramPage::Command;
using support::ProgramPage;
using support::js_text;

const char* const kEmail = "user@example.test";
constexpr int kServers = 40;  // the sheet's panel is as high as it goes, down to the window's foot

// What the page saw of the gesture: every press (pointerdown, which the page leaves alone), and
// the presses and clicks that reached the document, each with where it landed: the layer
// that held its target, or the page's element.
const char* const kRecord = R"((() => {
  const where = (node) => {
    const el = node instanceof Element ? node : node && node.parentElement;
    if (!el) return 'nothing';
    const layer = el.closest('#sheet, #pickSheet, #exitAsk, #updateAsk');
    if (layer) return layer.id;
    const named = el.closest('button[id]') || el.closest('[id]');
    return 'page: ' + (named ? named.id : el.tagName);
  };
  window.gesture = { presses: 0, seen: [] };
  document.addEventListener('pointerdown', (e) => { if (e.isTrusted) ++gesture.presses; }, true);
  for (const type of ['mousedown', 'click', 'dblclick'])
    document.addEventListener(type, (e) => { if (e.isTrusted) gesture.seen.push(type + ' ' + where(e.target)); }, true);
  return 0;
})())";

const char* const kFocus = R"((() => {
  const f = document.activeElement;
  if (!f || f === document.body) return 'nothing';
  const layer = f.closest('#sheet, #pickSheet, #exitAsk, #updateAsk');
  return layer ? layer.id : 'page: ' + (f.id || f.textContent.trim().slice(0, 30));
})())";

// A point where `over` (a row, an overlay) lies on top of the page's `under`, hit by the
// pointer there: the element itself (`exact`) or something inside it. Null when none is.
std::string overlap_point(const std::string& over, const std::string& under, bool exact) {
    return "(() => { const below = document.querySelector(" + js_text(under) + ").getBoundingClientRect();"
           " for (const el of document.querySelectorAll(" + js_text(over) + ")) {"
           "   const r = el.getBoundingClientRect();"
           "   const x0 = Math.max(r.left, below.left) + 3, x1 = Math.min(r.right, below.right) - 3;"
           "   const y0 = Math.max(r.top, below.top) + 3, y1 = Math.min(r.bottom, below.bottom) - 3;"
           "   for (let y = (y0 + y1) / 2, k = 0; y1 > y0 && x1 > x0 && k < 40; ++k, y += (k % 2 ? 1 : -1) * k * (y1 - y0) / 40)"
           "     for (const x of [(x0 + x1) / 2, x0, x1]) {"
           "       const hit = document.elementFromPoint(x, y);"
           "       if (" + std::string(exact ? "hit === el" : "el.contains(hit)") + ")"
           "         return { x, y, name: (el.querySelector('.grow > div') || el).textContent };"
           "     }"
           " } return null; })()";
}

class LayerGestures : public ::testing::Test {
protected:
    void SetUp() override {
        cabinet.add_account(kEmail, "secret1");
        std::vector<std::string> configs;
        for (int i = 1; i <= kServers; ++i)
            configs.push_back(support::server_config("Сервер " + std::to_string(i), "127.0.0.1", "ws", "tls"));
        own = cabinet.serve_subscription("own", support::subscription_body(configs));
        cabinet.scenario([&](support::CabinetScenario& s) {
            s.subscriptions = json::array({support::cabinet_subscription(11, own)});
            s.balance_kopeks = 50000;
            // Two tariffs of two periods: the period picker's rows lie where the tariffs' were.
            s.tariffs = json::parse(R"([{"id":5,"name":"Малый","periods":{"30":10000,"90":25000}},
                                        {"id":6,"name":"Большой","periods":{"30":20000,"90":50000}}])");
            s.referral = json::parse(R"({"referral_link":"https://t.me/velmora_test_bot?start=ref42","invited_count":2})");
        });
    }

    // Signed in, on the home screen with the servers loaded. Connect, open_url and the update
    // check only count; the check offers a version once the test asks for one.
    std::unique_ptr<ProgramPage> signed_in() {
        std::map<std::string, CommandOverride> overrides;
        overrides.emplace("connect", [this](shell::AppHandle, shell::Invocation& call) {
            ++connects;
            call.resolve(nullptr);
            return true;
        });
        overrides.emplace("open_url", [this](shell::AppHandle, shell::Invocation& call) {
            ++opened;
            call.resolve(nullptr);
            return true;
        });
        overrides.emplace("check_update", [this](shell::AppHandle, shell::Invocation& call) {
            call.resolve(json{{"version", offer_update ? json("2.0.0") : json(nullptr)}, {"notes", nullptr},
                              {"can_install", true}, {"command", nullptr}, {"failed", false}});
            return true;
        });
        support::CabinetTokens tokens = cabinet.sign_in(kEmail);
        auto page = std::make_unique<ProgramPage>(
            std::map<std::string, std::string>{{"vm_base", cabinet.base()}, {"vm_access", tokens.access},
                                               {"vm_refresh", tokens.refresh}, {"vm_expires", "0"}},
            std::move(overrides));
        EXPECT_TRUE(page->wait_text("serverName", "Сервер 1"));
        EXPECT_TRUE(page->wait_text("balanceValue", "500 ₽"));
        return page;
    }

    // `presses` real presses at the point, then a wait until the page has seen them all and
    // every command they sent has come back.
    void press(ProgramPage& p, const json& at, int presses) {
        p.h().multi_click_at(at["x"].get<double>(), at["y"].get<double>(), presses);
        EXPECT_TRUE(p.h().wait_until([&] {
            json n = p.js("window.gesture ? gesture.presses : -1");
            return n == -1 || n.get<int>() >= presses;
        })) << "the presses did not arrive";
        p.h().spin(400ms);
        p.h().invoke("status");
        p.h().spin(200ms);
    }
    json seen(ProgramPage& p) { return p.js("window.gesture ? gesture.seen : 'the page reloaded'"); }
    std::string focus(ProgramPage& p) { return p.js(kFocus).get<std::string>(); }
    void scroll_home(ProgramPage& p, const std::string& top) {
        p.js("document.querySelector('main').scrollTop = " + top + ", 0");
        ASSERT_TRUE(p.wait_still());
    }
    std::size_t requests(const std::string& path) { return cabinet.requests_to(path).size(); }

    support::FakeCabinet cabinet;
    std::string own;
    int connects = 0;
    int opened = 0;
    bool offer_update = false;
};

// Each case starts the program afresh, opens its layer, and presses twice and three times
// where the layer's element lies over the page's (or over the layer that it opens).
TEST_F(LayerGestures, TheRestOfAGestureThatOpensOrClosesALayerPressesNothing) {
    struct Case {
        const char* name;
        const char* opener;     // clicked once to open the layer first; null: none
        const char* home_top;   // where the home screen is scrolled to, under the layer
        const char* over;       // what is pressed
        const char* under;      // what lies under it (the press point is where both are)
        bool exact;             // the element itself is hit (an overlay), not its contents
        const char* first;      // where the first press lands
        const char* focus;      // where the focus is after the gesture; null: not asked
    } cases[] = {
        {"a server row over «Выйти из аккаунта»", "#serverPick", "1e6", "#serverList .server", "#logout", false,
         "sheet", "page: serverPick"},
        {"a server row over «Обновить»", "#serverPick", "1e6", "#serverList .server", "#refresh", false, "sheet",
         "page: serverPick"},
        {"a picker's overlay over the power button", "#openReferral", "0", "#pickSheet", "#power", true,
         "pickSheet", "page: openReferral"},
        {"the exit dialog's overlay over the power button", "#close", "0", "#exitAsk", "#power", true, "exitAsk",
         "page: close"},
        {"the server line under the sheet it opens", nullptr, "0", "#serverPick", "#serverPick", false,
         "page: serverPick", "sheet"},
        {"the referral link over «Обновить»", "#openReferral", "1e6", "#pickList .server", "#refresh", false,
         "pickSheet", "page: openReferral"},
        {"a tariff over the period picker it opens", "#openTariffs", "0", "#pickList .server:first-child",
         "#pickList .server:first-child", false, "pickSheet", "pickSheet"},
        {"«Отмена» of the exit dialog", "#close", "1e6", "#exitCancel", "#exitCancel", false, "exitAsk",
         "page: close"},
        {"«Не сейчас» of the update prompt", "update", "1e6", "#updateLater", "#updateLater", false, "updateAsk",
         nullptr},
    };
    for (const auto& c : cases) {
        for (int presses : {2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", " + (presses == 2 ? "double" : "triple") + " click");
            offer_update = false;
            connects = opened = 0;
            cabinet.scenario([](support::CabinetScenario& s) { s.balance_kopeks = 50000; });  // a purchase spent it
            auto page = signed_in();
            ASSERT_NO_FATAL_FAILURE(scroll_home(*page, c.home_top));
            std::string layer;
            if (c.opener && std::string(c.opener) == "update") {
                offer_update = true;
                page->js("checkUpdate(), 0");
                layer = "updateAsk";
            } else if (c.opener) {
                page->click(c.opener);
                layer = c.first;
            }
            if (!layer.empty()) {
                ASSERT_TRUE(page->wait_shown(layer));
            }
            ASSERT_NO_FATAL_FAILURE(scroll_home(*page, c.home_top));
            json at = page->js(overlap_point(c.over, c.under, c.exact));
            ASSERT_TRUE(at.is_object()) << c.over << " does not lie over " << c.under;
            const std::size_t loads = requests("/api/cabinet/subscriptions");
            const std::size_t purchases = requests("/api/cabinet/subscription/purchase-tariff");
            page->js(kRecord);
            press(*page, at, presses);

            EXPECT_EQ(seen(*page), json::array({std::string("mousedown ") + c.first, std::string("click ") + c.first}))
                << "what the presses reached";
            if (c.focus) {
                EXPECT_EQ(focus(*page), c.focus);
            }
            // What the first press does, and nothing of what lay under the rest.
            EXPECT_TRUE(page->stored("vm_refresh").is_string()) << "signed out";
            EXPECT_EQ(connects, 0);
            EXPECT_EQ(requests("/api/cabinet/subscription/purchase-tariff"), purchases) << "bought a period";
            const std::string what = c.name;
            if (what.rfind("a server row", 0) == 0) {
                EXPECT_EQ(page->text("serverName"), at["name"].get<std::string>());
                EXPECT_FALSE(page->shown("sheet"));
                EXPECT_EQ(requests("/api/cabinet/subscriptions"), loads) << "reloaded";
            } else if (what.rfind("the referral", 0) == 0) {
                EXPECT_EQ(opened, 1);
                EXPECT_EQ(requests("/api/cabinet/subscriptions"), loads) << "reloaded";
            } else if (what.rfind("the server line", 0) == 0) {
                EXPECT_TRUE(page->shown("sheet")) << "the sheet that the first press opened closed again";
            } else if (what.rfind("a tariff", 0) == 0) {
                EXPECT_EQ(page->text("pickTitle"), "Срок · Малый");
                EXPECT_TRUE(page->shown("pickSheet"));
            } else {
                EXPECT_FALSE(page->shown(layer));
            }
        }
    }
}

}  // namespace
