// The keyboard and the pointer while a sheet, the update prompt or the exit dialog is open, in
// the program under Xvfb with real key presses and clicks: Tab and Shift+Tab walk what is on
// top, with the focus ring drawn, and never reach the page behind it; Return and Space press
// only what is on top, End scrolls the open list, and once Escape (or a pick) closes it the
// focus is back where it was. A double or triple click, or a held key, that opens or closes a
// layer does its one thing: the rest of it presses nothing, neither in the layer that came
// nor on the page that a closing layer uncovered.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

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
constexpr int kServers = 40;  // more than the sheet shows at once: its panel reaches the window foot

// Where the focus is: the open layer that holds it, or the page's element by its id or text.
const char* const kFocus = R"((() => {
  const f = document.activeElement;
  if (!f || f === document.body) return 'nothing';
  const layer = f.closest('#sheet, #pickSheet, #exitAsk, #updateAsk');
  return layer ? layer.id : 'page: ' + (f.id || f.textContent.trim().slice(0, 30));
})())";

// Whether the focused element shows the focus ring.
const char* const kRing = R"((() => {
  const f = document.activeElement;
  const look = getComputedStyle(f);
  if (look.outlineStyle !== 'none' && parseFloat(look.outlineWidth) > 0) return 'ring';
  return 'no ring on ' + (f.id || f.className || f.tagName) + ' ' + f.textContent.trim().slice(0, 30);
})())";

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

// Where each press of Return or Space landed (repeats aside): the layer that held its target,
// or the page's element. A press the page dropped lands nowhere.
const char* const kKeyRecord = R"((() => {
  window.keysLanded = [];
  if (window.keysRecorded) return 0;
  window.keysRecorded = true;
  document.addEventListener('keydown', (e) => {
    if (!e.isTrusted || e.repeat || !['Enter', 'Space'].includes(e.code)) return;
    const el = e.target instanceof Element ? e.target : null;
    const layer = el && el.closest('#sheet, #pickSheet, #exitAsk, #updateAsk');
    keysLanded.push(layer ? layer.id : 'page: ' + ((el && el.id) || 'nothing'));
  }, true);
  return 0;
})())";

const char* const kTopLayer = "topLayer() ? topLayer().id : ''";

int desktop_double_click_ms() {
    int ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
    return ms;
}

// A person's quick second press. Not scaled: a slow run that brings the layer only after it
// has the press land where the first did (which the test allows), while a longer gap would
// leave less room before the double-click time for a press the slow run hands the page late.
constexpr std::chrono::milliseconds kQuickSecondPress{90};

class OverlayKeys : public ::testing::Test {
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
            s.renewal = json::parse(R"({"periods":{"30":10000,"90":25000,"365":90000}})");
            // Two tariffs of two periods: the period picker's rows lie where the tariffs' were.
            s.tariffs = json::parse(R"([{"id":5,"name":"Малый","periods":{"30":10000,"90":25000}},
                                        {"id":6,"name":"Большой","periods":{"30":20000,"90":50000}}])");
            s.referral = json::parse(R"({"referral_link":"https://t.me/velmora_test_bot?start=ref42","invited_count":2})");
        });
    }

    // Signed in, on the home screen with the servers loaded. Unless the test answers them
    // itself, connect and open_url only count, and the update check offers a version once the
    // test asks for one.
    std::unique_ptr<ProgramPage> signed_in(std::map<std::string, CommandOverride> overrides = {}) {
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
    std::string focus(ProgramPage& p) { return p.js(kFocus).get<std::string>(); }
    // "ring" when the focused element draws one, else what has the focus without it.
    std::string ring(ProgramPage& p) { return p.js(kRing).get<std::string>(); }
    // Presses the key `times` times; after each press the focus must be in `layer`.
    void walk(ProgramPage& p, const std::string& key, int times, const std::string& layer) {
        for (int i = 0; i < times; ++i) {
            p.h().press_key(key);
            EXPECT_EQ(focus(p), layer) << key << " #" << i + 1;
        }
    }
    std::size_t subscription_loads() { return cabinet.requests_to("/api/cabinet/subscriptions").size(); }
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

// The server sheet, a picker and the exit dialog, each opened by a real click on a home
// button: every Tab and Shift+Tab (more than the layer has stops, so that they wrap) stays in
// it, and Escape gives the focus back to the button that opened it.
TEST_F(OverlayKeys, TabAndShiftTabWalkTheOpenLayerAndEscapeGivesTheFocusBack) {
    auto page = signed_in();
    struct Case {
        const char* name;
        const char* opener;  // clicked to open the layer; it has the focus before
        const char* layer;
    } cases[] = {
        {"the server sheet", "#serverPick", "sheet"},
        {"a picker", "#renewButton", "pickSheet"},
        {"the exit dialog", "#close", "exitAsk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->js(std::string("document.querySelector('") + c.opener + "').focus(), 0");
        page->click(c.opener);
        ASSERT_TRUE(page->wait_shown(c.layer));
        ASSERT_TRUE(page->wait_still());
        EXPECT_EQ(focus(*page), c.layer) << "the open layer does not have the focus";
        walk(*page, "Tab", 6, c.layer);
        walk(*page, "Shift_L+Tab", 6, c.layer);
        page->h().press_key("Escape");
        ASSERT_TRUE(page->wait_shown(c.layer, false));
        EXPECT_TRUE(page->h().wait_until([&] { return focus(*page) == std::string("page: ") + (c.opener + 1); }))
            << focus(*page);
    }
}

// Return presses the focused row of the sheet, never "Обновить" or "Выйти из аккаунта"
// behind it; End scrolls the list, not the page under it.
TEST_F(OverlayKeys, ReturnAndEndInTheServerSheetStayInIt) {
    auto page = signed_in();
    page->click("#serverPick");
    ASSERT_TRUE(page->wait_shown("sheet"));
    ASSERT_TRUE(page->wait_still());
    const json page_top = page->js("document.querySelector('main').scrollTop");
    std::size_t loads = subscription_loads();
    page->h().press_key("End");
    EXPECT_TRUE(page->h().wait_until(
        [&] { return page->js("document.querySelector('#sheet .panel').scrollTop").get<double>() > 0; }))
        << "End did not scroll the list";
    EXPECT_EQ(page->js("document.querySelector('main').scrollTop"), page_top) << "End scrolled the page behind";

    walk(*page, "Tab", 3, "sheet");
    std::string focused = page->js("document.activeElement.querySelector('.grow > div').textContent").get<std::string>();
    page->h().press_key("Return");
    ASSERT_TRUE(page->wait_shown("sheet", false));
    EXPECT_EQ(page->text("serverName"), focused);
    EXPECT_EQ(focus(*page), "page: serverPick");
    EXPECT_EQ(page->stored("vm_refresh").is_string(), true) << "signed out behind the sheet";
    EXPECT_EQ(subscription_loads(), loads) << "a reload ran behind the sheet";
}

// The update prompt of the start takes the keys from the moment it shows: Tab ×3 and Space
// press its own button, and nothing behind it connects.
TEST_F(OverlayKeys, TheUpdatePromptTakesTheKeys) {
    auto held = std::make_shared<std::optional<shell::Invocation>>();
    auto page = signed_in({{"check_update",
                            [](shell::AppHandle, shell::Invocation& call) {
                                call.resolve(json{{"version", "2.0.0"}, {"notes", "Исправления"},
                                                  {"can_install", true}, {"command", nullptr}, {"failed", false}});
                                return true;
                            }},
                           {"install_update", [held](shell::AppHandle, shell::Invocation& call) {
                                held->emplace(std::move(call));
                                return true;
                            }}});
    ASSERT_TRUE(page->wait_shown("updateAsk"));
    ASSERT_TRUE(page->wait_still());
    walk(*page, "Tab", 3, "updateAsk");
    ASSERT_EQ(page->js("document.activeElement.id"), "updateNow");
    page->h().press_key("space");
    ASSERT_TRUE(page->h().wait_until([&] { return held->has_value(); })) << "Space pressed nothing in the prompt";
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(page->js("document.body.classList.contains('busy')").get<bool>());
    // While it installs, Tab stays in the prompt and never reaches the page.
    walk(*page, "Tab", 2, "updateAsk");
}

// Wherever Tab and Shift+Tab put the focus, its ring shows: on the home screen, and in each
// layer opened by a real click, where the page moves the focus itself.
TEST_F(OverlayKeys, TabAndShiftTabDrawTheRingInEveryLayerOpenedByAClick) {
    auto page = signed_in();
    struct Case {
        const char* name;
        const char* opener;  // clicked to open the layer; "update": a click on the page, then the check
        const char* layer;   // null: the home screen
    } cases[] = {
        {"the server sheet", "#serverPick", "sheet"},
        {"a picker", "#renewButton", "pickSheet"},
        {"the exit dialog", "#close", "exitAsk"},
        {"the update prompt that opened after a click", "update", "updateAsk"},
        {"the home screen", "#modes button[data-mode=proxy]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool update = std::string(c.opener) == "update";
        page->click(update ? "#modes button[data-mode=proxy]" : c.opener);
        if (update) {
            offer_update = true;
            page->js("checkUpdate(), 0");
        }
        if (c.layer) {
            ASSERT_TRUE(page->wait_shown(c.layer));
            ASSERT_TRUE(page->wait_still());
        }
        for (const char* key : {"Tab", "Tab", "Shift_L+Tab", "Tab"}) {
            page->h().press_key(key);
            if (c.layer) {
                EXPECT_EQ(focus(*page), c.layer) << key;
            }
            EXPECT_EQ(ring(*page), "ring") << "after " << key;
        }
        if (update) {
            page->click("#updateLater");
            offer_update = false;
        } else if (c.layer) {
            page->h().press_key("Escape");
        }
        if (c.layer) {
            ASSERT_TRUE(page->wait_shown(c.layer, false));
        }
    }
}

// A key held down on what closes a layer presses that one thing: its repeats reach neither
// the button that gets the focus back (which would open the layer again) nor the next layer
// down for Escape.
TEST_F(OverlayKeys, AHeldKeyThatClosesALayerPressesNothingBehindIt) {
    int quits = 0;
    auto page = signed_in({{"quit_app", [&](shell::AppHandle, shell::Invocation& call) {
                                ++quits;
                                call.resolve(nullptr);
                                return true;
                            }}});
    const auto renewals = [&] { return cabinet.requests_to("/api/cabinet/subscription/renew").size(); };
    struct Case {
        const char* name;
        const char* opener;   // clicked to open the layer
        int tabs;             // then Tab this often
        const char* key;      // held
        const char* layer;    // closed by it, and not opened again
        const char* focus;    // where the focus is afterwards
    } cases[] = {
        {"Return on a server row", "#serverPick", 2, "Return", "sheet", "page: serverPick"},
        {"Return on a period", "#renewButton", 2, "Return", "pickSheet", "page: renewButton"},
        {"Return on «Отмена»", "#close", 2, "Return", "exitAsk", "page: close"},
        {"Space on «Отмена»", "#close", 2, "space", "exitAsk", "page: close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t renewed = renewals();
        page->click(c.opener);
        ASSERT_TRUE(page->wait_shown(c.layer));
        ASSERT_TRUE(page->wait_still());
        for (int i = 0; i < c.tabs; ++i) page->h().press_key("Tab");
        page->h().hold_key(c.key, 1500ms);
        page->h().spin(500ms);

        page->h().invoke("status");
        EXPECT_FALSE(page->shown(c.layer)) << "opened again";
        EXPECT_EQ(focus(*page), c.focus);
        EXPECT_EQ(renewals(), renewed + (std::string(c.layer) == "pickSheet" ? 1 : 0));
        EXPECT_EQ(quits, 0);
        page->js("document.querySelectorAll('.sheet, .dialog').forEach((l) => hide(l)), 0");
    }
    // Escape held over the exit dialog on a picker closes the dialog alone.
    page->click("#renewButton");
    ASSERT_TRUE(page->wait_shown("pickSheet"));
    page->js("askBeforeExit(), 0");
    ASSERT_TRUE(page->wait_shown("exitAsk"));
    ASSERT_TRUE(page->wait_still());
    page->h().hold_key("Escape", 1500ms);
    page->h().spin(300ms);
    EXPECT_FALSE(page->shown("exitAsk"));
    EXPECT_TRUE(page->shown("pickSheet")) << "the held Escape closed the picker under the dialog too";
}

// Each case starts the program afresh, opens its layer, and presses twice and three times
// where the layer's element lies over the page's (or over the layer that it opens).
TEST_F(OverlayKeys, TheRestOfAGestureThatOpensOrClosesALayerPressesNothing) {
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

// Return or Space pressed twice in quick succession on a button that opens or closes a layer:
// the first press does its one thing, and the second, within the double-click time, presses
// nothing in the layer that came, nor on the page that a closing layer uncovered. The title
// bar's × so shows the exit dialog and leaves it, and the window, on screen; a Space does
// not scroll away the sheet it opened. A press made after a pause acts again.
TEST_F(OverlayKeys, TheRestOfAKeyBurstThatOpensOrClosesALayerPressesNothing) {
    auto page = signed_in();
    struct Case {
        const char* name;
        const char* open;    // clicked first to open a layer; null: none
        int tabs;            // then Tab this often
        const char* focus;   // then given the focus; null: where the tabs left it
        const char* key;     // pressed twice, quickly
        const char* first;   // where the first press lands
        const char* top;     // the layer on top after the burst; "": none
        const char* later;   // where a press after a pause lands
        const char* acted;   // holds once that press has acted, not after the burst; null: nothing to see
        bool hides = false;  // that press hid the window («Свернуть в трей»)
    } cases[] = {
        {"Return on ×", nullptr, 0, "#close", "Return", "page: close", "exitAsk", "exitAsk", nullptr, true},
        {"Space on ×", nullptr, 0, "#close", "space", "page: close", "exitAsk", "exitAsk", nullptr, true},
        {"Space on the server line", nullptr, 0, "#serverPick", "space", "page: serverPick", "sheet", "sheet",
         "document.querySelector('#sheet .panel').scrollTop > 0"},
        {"Return on the server line", nullptr, 0, "#serverPick", "Return", "page: serverPick", "sheet", "sheet",
         nullptr},
        {"Return on «Продлить»", nullptr, 0, "#renewButton", "Return", "page: renewButton", "pickSheet",
         "pickSheet", nullptr},
        {"Space on «Сменить тариф»", nullptr, 0, "#openTariffs", "space", "page: openTariffs", "pickSheet",
         "pickSheet", nullptr},
        {"Return on a tariff, which opens its periods", "#openTariffs", 1, nullptr, "Return", "pickSheet",
         "pickSheet", "pickSheet", nullptr},
        {"Return on «Отмена»", "#close", 2, nullptr, "Return", "exitAsk", "", "page: close",
         "isShown(byId('exitAsk'))"},
        {"Space on «Отмена»", "#close", 2, nullptr, "space", "exitAsk", "", "page: close",
         "isShown(byId('exitAsk'))"},
        {"Return on a server row", "#serverPick", 2, nullptr, "Return", "sheet", "", "page: serverPick",
         "isShown(byId('sheet'))"},
    };
    const auto purchases = [&] { return requests("/api/cabinet/subscription/purchase-tariff"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t bought = purchases();
        if (c.open) {
            page->click(c.open);
            ASSERT_TRUE(page->h().wait_until([&] { return page->js(kTopLayer) != ""; }));
            ASSERT_TRUE(page->wait_still());
        }
        for (int i = 0; i < c.tabs; ++i) page->h().press_key("Tab");
        if (c.focus) page->js(std::string("document.querySelector('") + c.focus + "').focus(), 0");
        const std::string title = page->text("pickTitle");
        page->js(kKeyRecord);
        page->h().key_burst(c.key, 2, kQuickSecondPress);
        // Long enough for the later press to be a new one, also when a slow run hands the
        // page the burst late.
        page->h().spin(std::chrono::milliseconds(2 * desktop_double_click_ms()));
        page->h().invoke("status");

        // A second press that came before the layer did lands where the first did, and does
        // the same; none lands in the layer that came, or behind the one that went.
        const json landed = page->js("keysLanded");
        EXPECT_FALSE(landed.empty());
        for (const json& at : landed) EXPECT_EQ(at, c.first) << "where the presses landed: " << landed.dump();
        EXPECT_TRUE(page->h().window_info().visible) << "the window hid";
        EXPECT_EQ(page->js(kTopLayer), c.top);
        if (std::string(c.top) == "exitAsk") {
            EXPECT_EQ(page->js("document.activeElement.id"), "exitHide");
        } else if (!*c.top) {
            EXPECT_EQ(focus(*page), c.later);
        }
        if (c.open && std::string(c.open) == "#openTariffs") {
            EXPECT_NE(page->text("pickTitle"), title) << "the tariff did not open its periods";
        }
        EXPECT_EQ(purchases(), bought) << "bought a period";
        EXPECT_EQ(connects, 0);
        EXPECT_TRUE(page->stored("vm_refresh").is_string()) << "signed out";
        if (c.acted) {
            EXPECT_FALSE(page->js(std::string("!!(") + c.acted + ")").get<bool>()) << "the second press acted: " << c.acted;
        }

        // A press after the double-click time is a press of its own.
        page->h().press_key(c.key);
        EXPECT_TRUE(page->h().wait_until([&] { return page->js("keysLanded.length") == landed.size() + 1; }));
        EXPECT_EQ(page->js("keysLanded[keysLanded.length - 1]"), c.later) << "where the later press landed";
        if (c.acted) {
            EXPECT_TRUE(page->h().wait_until([&] { return page->js(std::string("!!(") + c.acted + ")").get<bool>(); }))
                << c.acted;
        }
        if (c.hides) {
            EXPECT_TRUE(page->h().wait_until([&] { return !page->h().window_info().visible; }))
                << "«Свернуть в трей» did not hide the window";
        }
        page->js("document.querySelectorAll('.sheet, .dialog').forEach((l) => hide(l)), 0");
        gtk_window_present(page->h().gtk_window());
        ASSERT_TRUE(page->h().wait_until([&] { return page->h().window_info().visible; }));
    }
}

// The double-click time is the desktop's: with a slower one set, a second press that would
// be a new one at GTK's default of 400 ms still belongs to the burst.
TEST_F(OverlayKeys, AKeyBurstLastsTheDesktopsDoubleClickTime) {
    GtkSettings* settings = gtk_settings_get_default();
    const int was = desktop_double_click_ms();
    g_object_set(settings, "gtk-double-click-time", 1200, nullptr);
    auto page = signed_in();
    page->js("document.querySelector('#close').focus(), 0");
    page->js(kKeyRecord);
    page->h().key_burst("Return", 2, std::chrono::milliseconds(700));
    page->h().spin(1200ms);
    page->h().invoke("status");
    EXPECT_EQ(page->js("keysLanded"), json::array({"page: close"}));
    EXPECT_TRUE(page->h().window_info().visible) << "the window hid";
    EXPECT_EQ(page->js(kTopLayer), "exitAsk");
    g_object_set(settings, "gtk-double-click-time", was, nullptr);
}

}  // namespace
