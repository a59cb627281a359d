// The page's layout in the program under Xvfb, at the packaged size, the minimum size and
// maximised, against the fake cabinet: which dialog is on top and what stays in reach, where
// account results appear, where each screen opens, and long texts from the cabinet and the
// subscription kept inside their boxes. Every screen checked is also saved as a picture
// under artifacts/.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/fake_cabinet.hpp"
#include "support/openbox.hpp"
#include "support/subscription.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using CommandOverride = support::ProgramPage::Command;
using support::ProgramPage;

const char* const kEmail = "user@example.test";

// One unbroken word of `count` letters.
std::string word(std::size_t count) {
    const std::string letters = "Длинноеимя";  // ten letters
    std::string out;
    for (std::size_t i = 0; i < count / 10; ++i) out += letters;
    return out;
}

const std::string kLong = word(150);

// The elements of the screen whose content is wider than their box, as "tag#id.class
// content/box: text". Lines cut with an ellipsis are cut by design, inputs scroll their own
// text, and two things reach out on purpose: the background blobs and the power button's ring.
const char* const kOverflowing = R"((() => {
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('.blobs, svg') || el.id === 'power' || el.tagName === 'INPUT') continue;
    if (el.getClientRects().length === 0 || el.clientWidth === 0) continue;
    const cs = getComputedStyle(el);
    if (cs.textOverflow === 'ellipsis' && cs.overflowX === 'hidden' && cs.whiteSpace === 'nowrap') continue;
    if (el.scrollWidth > el.clientWidth)
      out.push(el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className ? '.' + String(el.className).replace(/ /g, '.') : '') +
               ' ' + el.scrollWidth + '/' + el.clientWidth + ': ' + el.textContent.trim().slice(0, 40));
  }
  return out;
})())";

using Size = support::WindowSize;
using support::set_size;
using support::topmost;
const auto& kSizes = support::kWindowSizes;

// The page's scrolling area: its scroll position, and the same set.
int scroll_top(ProgramPage& p) { return p.js("document.querySelector('main').scrollTop").get<int>(); }
void scroll_to_bottom(ProgramPage& p) {
    p.js("(m => { m.scrollTop = m.scrollHeight; })(document.querySelector('main')), 0");
    p.h().spin(50ms);
}

class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wm.running()) << wm.message();  // maximising is the window manager's work
        ASSERT_TRUE(wm.wait_ready());
        cabinet.add_account(kEmail, "secret1");
        own = cabinet.serve_subscription(
            "own", support::subscription_body({support::server_config("Свой", "127.0.0.1", "ws", "tls")}));
        cabinet.scenario([&](support::CabinetScenario& s) {
            s.subscriptions = json::array({support::cabinet_subscription(11, own)});
            s.balance_kopeks = 50000;
            s.renewal = json::parse(R"({"periods":{"30":10000}})");
        });
    }

    // The program started with a signed-in account, on its home screen.
    std::unique_ptr<ProgramPage> signed_in(std::map<std::string, CommandOverride> overrides = {}) {
        support::CabinetTokens tokens = cabinet.sign_in(kEmail);
        auto page = std::make_unique<ProgramPage>(
            std::map<std::string, std::string>{{"vm_base", cabinet.base()}, {"vm_access", tokens.access},
                                               {"vm_refresh", tokens.refresh}, {"vm_expires", "0"}},
            std::move(overrides));
        EXPECT_TRUE(page->h().wait_until(
            [&] { return page->shown("home") && page->text("balanceValue") != "—" && page->text("serverName") != "Загружаю подписку…"; },
            15s));
        return page;
    }
    std::unique_ptr<ProgramPage> signed_out(std::map<std::string, CommandOverride> overrides = {}) {
        return std::make_unique<ProgramPage>(std::map<std::string, std::string>{{"vm_base", cabinet.base()}},
                                             std::move(overrides));
    }
    void canned(const std::string& call, int status, const std::string& body) {
        cabinet.scenario([&](support::CabinetScenario& s) { s.replies[call] = {status, body}; });
    }

    support::Openbox wm;
    support::FakeCabinet cabinet;
    std::string own;
};

// An update offer that can be installed; each check offers a version of its own, so that a
// dismissed one never hides the next.
CommandOverride offering(const std::string& notes, const std::string& suffix = "") {
    auto checks = std::make_shared<int>(0);
    return [=](shell::AppHandle, shell::Invocation& call) {
        call.resolve(json{{"version", "2.0." + std::to_string(++*checks) + suffix}, {"notes", notes},
                          {"can_install", true}, {"command", nullptr}, {"failed", false}});
        return true;
    };
}

TEST_F(Layout, TheExitDialogGoesAboveTheUpdatePromptAndTheWindowButtonsStayInReach) {
    // An install that never ends: the prompt stays up.
    auto held = std::make_shared<std::optional<shell::Invocation>>();
    auto page = signed_out({{"check_update", offering("Исправления")},
                            {"install_update", [held](shell::AppHandle, shell::Invocation& call) {
                                 held->emplace(std::move(call));
                                 return true;
                             }}});
    ASSERT_TRUE(page->wait_shown("updateAsk"));
    page->click("#updateNow");
    ASSERT_TRUE(page->h().wait_until([&] { return held->has_value(); }));
    ASSERT_TRUE(page->disabled("updateNow"));
    ASSERT_TRUE(page->wait_still());
    EXPECT_EQ(topmost(*page, "#minimize"), "minimize");
    EXPECT_EQ(topmost(*page, "#close"), "close");

    // The title bar's close leads to the exit dialog, on top and ready for the keyboard.
    page->h().click("#close");
    ASSERT_TRUE(page->wait_shown("exitAsk"));
    ASSERT_TRUE(page->wait_still());
    for (const char* id : {"exitHide", "exitQuit", "exitCancel"}) EXPECT_EQ(topmost(*page, std::string("#") + id), id);
    EXPECT_EQ(page->js("document.activeElement.id"), "exitHide");
    page->h().click("#exitCancel");
    EXPECT_TRUE(page->wait_shown("exitAsk", false));
    EXPECT_TRUE(page->shown("updateAsk"));

    // So is the keyboard's way: Return on the focused button hides the window it can see.
    page->h().click("#close");
    ASSERT_TRUE(page->wait_shown("exitAsk"));
    ASSERT_TRUE(page->wait_still());
    page->h().press_key("Return");
    EXPECT_TRUE(page->h().wait_until([&] { return !page->h().window_info().visible; }));
}

// Actions at the bottom of the home screen at the packaged size: the answer is in view when
// it arrives, and the button the pointer rests on has not moved.
TEST_F(Layout, AccountResultsAppearInViewAndNothingUnderThePointerMoves) {
    cabinet.scenario([](support::CabinetScenario& s) { s.promo_codes = {{"VALID", "Промокод применён."}}; });
    auto page = signed_in();
    struct Case {
        const char* name;
        const char* button;
        const char* code;   // typed into the promo field first, or null
        bool pick;          // the action opens a picker whose first row is then picked
        const char* shown;  // the final text
        const char* kind;
    } cases[] = {
        {"an unknown promo code", "#promoSubmit", "NOPE", false, "Промокод не найден", "msg err"},
        {"a valid promo code", "#promoSubmit", "VALID", false, "Промокод применён.", "msg info"},
        {"a renewal", "#renewButton", nullptr, true, "Подписка продлена.", "msg info"},
        {"nothing to change to", "#openTariffs", nullptr, false,
         "Сменить тариф сейчас не на что. Возможны ограничения: понижение тарифа может быть выключено, а тарифы, "
         "на которые подписка уже есть, не предлагаются.",
         "msg err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->js("message(document.getElementById('homeMessage'), ''), 0");
        if (c.code) page->type("promoCode", c.code);
        scroll_to_bottom(*page);
        ASSERT_TRUE(page->wait_still());
        auto top_of = [&](const char* selector) {
            return page->js("document.querySelector(" + json(selector).dump() + ").getBoundingClientRect().top")
                .get<double>();
        };
        double before = top_of(c.button);
        page->h().click(c.button);
        if (c.pick) {
            ASSERT_TRUE(page->wait_shown("pickSheet"));
            page->click("#pickList button:nth-of-type(1)");
        }
        ASSERT_TRUE(page->h().wait_until([&] { return page->box("homeMessage") == std::pair<std::string, std::string>{c.shown, c.kind}; }));
        ASSERT_TRUE(page->wait_still());
        EXPECT_NEAR(top_of(c.button), before, 1.0);
        // In view: inside the scrolling area's visible box, and not covered.
        json where = page->js(
            "(() => { const b = document.getElementById('homeMessage').getBoundingClientRect();"
            " const m = document.querySelector('main').getBoundingClientRect();"
            " return [b.top >= m.top - 0.5, b.bottom <= m.bottom + 0.5]; })()");
        EXPECT_EQ(where, json::array({true, true})) << "the message is out of view";
        EXPECT_EQ(topmost(*page, "#homeMessage"), "homeMessage");
    }
}

// The top of the element's box in the view.
double top_of(ProgramPage& p, const std::string& selector) {
    return p.js("document.querySelector(" + json(selector).dump() + ").getBoundingClientRect().top").get<double>();
}

// A renewal as a person makes it at the bottom of the home screen: a real click on
// "Продлить", another on a period where the picker shows it. The picker goes and the pointer
// rests on whatever lay under the period's row (a button, a card, the gap between two); the
// answer comes, and "Сменить тариф" is still where the pointer would go for it.
TEST_F(Layout, ARenewalAtTheBottomMovesNothing) {
    cabinet.scenario([](support::CabinetScenario& s) {
        s.renewal = json::parse(R"({"periods":{"30":100,"60":200,"90":300,"180":400,"365":500}})");
        s.balance_kopeks = 1000000;
    });
    auto page = signed_in();
    for (int row = 1; row <= 5; ++row) {
        SCOPED_TRACE("period row " + std::to_string(row));
        page->js("message(document.getElementById('homeMessage'), ''), 0");
        scroll_to_bottom(*page);
        ASSERT_TRUE(page->wait_still());
        ASSERT_GT(scroll_top(*page), 0);
        const double tariffs = top_of(*page, "#openTariffs");
        page->h().click("#renewButton");
        ASSERT_TRUE(page->wait_shown("pickSheet"));
        ASSERT_TRUE(page->wait_still());
        page->h().click("#pickList button:nth-of-type(" + std::to_string(row) + ")");
        ASSERT_TRUE(page->h().wait_until([&] {
            return page->box("homeMessage") == std::pair<std::string, std::string>{"Подписка продлена.", "msg info"};
        })) << page->box("homeMessage").first;
        ASSERT_TRUE(page->wait_still());
        EXPECT_NEAR(top_of(*page, "#openTariffs"), tariffs, 1.0);
        EXPECT_EQ(topmost(*page, "#openTariffs"), "openTariffs");
    }
}

// A load that ends while the person is scrolled down changes the subscription card far
// above (a long plan name wraps into many lines, and back): what the pointer rests on keeps
// its place, whether it is the button that started the load or one it moved on to.
TEST_F(Layout, ALoadThatEndsScrolledDownMovesNothingUnderThePointer) {
    auto page = signed_in();
    struct Case {
        const char* name;
        std::string plan;    // the tariff name the load brings
        int delay_ms;        // how long the cabinet takes to list the subscriptions
        const char* rest;    // where the pointer rests when the load ends
    } cases[] = {
        {"the card grows under «Обновить»", kLong, 0, "#refresh"},
        {"a slow load shrinks it while the pointer rests on «Сменить тариф»", "Короткий", 1500, "#openTariffs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json sub = support::cabinet_subscription(11, own);
        sub["tariff_name"] = c.plan;
        canned("GET /api/cabinet/subscriptions", 200, json{{"subscriptions", json::array({sub})}}.dump());
        cabinet.scenario([&](support::CabinetScenario& s) { s.replies["GET /api/cabinet/subscriptions"].delay_ms = c.delay_ms; });
        scroll_to_bottom(*page);
        ASSERT_TRUE(page->wait_still());
        const double before = top_of(*page, c.rest);
        page->h().click("#refresh");
        page->h().hover(c.rest);
        ASSERT_TRUE(page->wait_text("planName", c.plan));
        ASSERT_TRUE(page->wait_still());
        EXPECT_NEAR(top_of(*page, c.rest), before, 1.0);
        EXPECT_EQ(topmost(*page, c.rest), std::string(c.rest + 1));
    }
}

// A load that finished before keeps no scroll position for the next screen.
TEST_F(Layout, EachScreenOpensAtItsTop) {
    auto servers = [](shell::AppHandle, shell::Invocation& call) {
        call.resolve(json::array({{{"index", 0}, {"name", "Гость"}, {"transport", "tcp"}}}));
        return true;
    };
    auto page = signed_out({{"load_subscription", servers}});
    set_size(*page, kSizes[1]);
    page->type("guestLink", "https://sub.example/shared");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        scroll_to_bottom(*page);
        ASSERT_GT(scroll_top(*page), 0) << "the login screen does not scroll at this size";
        page->h().click("#guestSubmit");
        ASSERT_TRUE(page->wait_shown("home"));
        EXPECT_EQ(scroll_top(*page), 0) << "home opened scrolled";
        scroll_to_bottom(*page);
        ASSERT_GT(scroll_top(*page), 0);
        page->h().click("#guestAccountLogin");
        ASSERT_TRUE(page->wait_shown("auth"));
        EXPECT_EQ(scroll_top(*page), 0) << "the login screen opened scrolled";
    }
}

// The number of lines the element's text takes.
int lines_of(ProgramPage& p, const std::string& id) {
    return p
        .js("(() => { const r = document.createRange(); r.selectNodeContents(document.getElementById(" +
            json(id).dump() + "));"
            " return new Set(Array.from(r.getClientRects(), x => Math.round(x.top))).size; })()")
        .get<int>();
}

// The column's width and how far its centre lies from the scrolling area's.
std::pair<double, double> column(ProgramPage& p, const std::string& id) {
    json c = p.js("(() => { const s = document.getElementById(" + json(id).dump() +
                  ").getBoundingClientRect(); const m = document.querySelector('main');"
                  " const r = m.getBoundingClientRect();"
                  " return [s.width, Math.abs(s.left + s.width / 2 - (r.left + m.clientWidth / 2))]; })()");
    return {c[0].get<double>(), c[1].get<double>()};
}

void expect_inside(ProgramPage& p, const std::string& screen) {
    EXPECT_EQ(p.js(kOverflowing), json::array()) << "on the screen " << screen;
}

// Long unbroken names from the cabinet and the subscription on every screen, at the three
// sizes; "Личный кабинет" on one line; the columns as wide as at the packaged size, centred.
TEST_F(Layout, LongTextsStayInsideTheirBoxesAtEverySize) {
    std::map<std::string, std::pair<double, double>> packaged;  // column -> width, offset
    auto check_columns = [&](ProgramPage& p, const Size& size, const std::string& id) {
        auto got = column(p, id);
        if (std::string(size.name) == "packaged") packaged[id] = got;
        if (size.width != 0) return;
        EXPECT_NEAR(got.first, packaged.at(id).first, 0.5) << id << " at " << size.name;
        EXPECT_LE(got.second, 1.0) << id << " is not centred at " << size.name;
    };
    {
        canned("POST /api/cabinet/auth/email/login", 401, json{{"detail", kLong}}.dump());
        auto page = signed_out({{"check_update", [](shell::AppHandle, shell::Invocation& call) {
                                     call.resolve(json{{"failed", true}});
                                     return true;
                                 }}});
        page->type("email", kEmail);
        page->type("password", "secret1");
        page->type("guestLink", "https://" + kLong + ".example/" + kLong);
        page->click("#emailSubmit");
        ASSERT_TRUE(page->wait_text("authMessage", kLong));
        for (const Size& size : kSizes) {
            SCOPED_TRACE(size.name);
            set_size(*page, size);
            page->js("document.querySelector('main').scrollTop = 0");
            ASSERT_TRUE(page->wait_still());
            expect_inside(*page, "login");
            check_columns(*page, size, "auth");
            page->h().screenshot(std::string("layout_") + size.name + "_login");
        }
    }

    std::string long_servers = cabinet.serve_subscription(
        "long", support::subscription_body({support::server_config(kLong, "127.0.0.1", "ws", "tls")}));
    cabinet.scenario([&](support::CabinetScenario& s) {
        json first = support::cabinet_subscription(11, long_servers);
        first["tariff_name"] = kLong;
        first["days_left"] = -3;
        first["device_limit"] = word(60);
        first["traffic_used_gb"] = 123456789012.3;
        first["traffic_limit_gb"] = 999999999999.0;
        json second = support::cabinet_subscription(12, own);
        second["tariff_name"] = kLong;
        s.subscriptions = json::array({first, second});
        s.balance_kopeks = 9000000000000000000LL;
        s.tariffs = json::array({{{"id", 1}, {"name", kLong}, {"traffic_limit_gb", 100}, {"device_limit", kLong},
                                  {"periods", {{"30", 9.0e30}, {"365", 1}}}}});
        s.devices = json::array({{{"hwid", "h-1"}, {"device_model", kLong}, {"platform", kLong}}});
    });
    canned("POST /api/cabinet/promocode/activate", 400, json{{"detail", kLong}}.dump());
    auto page = signed_in({{"check_update", offering(kLong, kLong)}});
    ASSERT_TRUE(page->wait_text("planName", kLong));
    EXPECT_EQ(page->text("days"), "0");
    EXPECT_EQ(page->text("daysWord"), "дней осталось");
    // The update prompt of the start is put away until its turn.
    ASSERT_TRUE(page->wait_shown("updateAsk"));
    page->js("document.getElementById('updateAsk').classList.add('hidden')");
    for (const Size& size : kSizes) {
        SCOPED_TRACE(size.name);
        set_size(*page, size);
        auto shot = [&](const std::string& screen) {
            ASSERT_TRUE(page->wait_still());
            expect_inside(*page, screen);
            page->h().screenshot(std::string("layout_") + size.name + "_" + screen);
        };
        page->js("document.querySelector('main').scrollTop = 0");
        shot("home");
        check_columns(*page, size, "home");
        EXPECT_EQ(lines_of(*page, "openCabinet"), 1) << "«Личный кабинет» wraps";

        page->type("promoCode", "NOPE");
        scroll_to_bottom(*page);
        page->h().click("#promoSubmit");
        ASSERT_TRUE(page->wait_text("homeMessage", kLong));
        shot("account");

        page->click("#openTariffs");
        ASSERT_TRUE(page->wait_text("pickTitle", "Выберите тариф"));
        page->click("#pickList button:nth-of-type(1)");
        ASSERT_TRUE(page->wait_text("pickTitle", "Срок · " + kLong));
        shot("picker");
        page->h().press_key("Escape");
        ASSERT_TRUE(page->wait_shown("pickSheet", false));

        page->click("#openDevices");
        ASSERT_TRUE(page->wait_text("pickTitle", "Подключённые устройства"));
        page->click("#pickList button:nth-of-type(1)");
        ASSERT_TRUE(page->wait_text("pickTitle", "Отключить «" + kLong + "»?"));
        shot("device");
        page->h().press_key("Escape");
        ASSERT_TRUE(page->wait_shown("pickSheet", false));

        page->h().click("#close");
        ASSERT_TRUE(page->wait_shown("exitAsk"));
        shot("exit");
        page->h().click("#exitCancel");
        ASSERT_TRUE(page->wait_shown("exitAsk", false));

        page->js("checkUpdate(), 0");
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        ASSERT_TRUE(page->wait_text("updateNotes", kLong));
        shot("update");
        page->h().click("#updateLater");
        ASSERT_TRUE(page->wait_shown("updateAsk", false));
    }
}

}  // namespace
