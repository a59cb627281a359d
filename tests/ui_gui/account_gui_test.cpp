// The account pages in the program under Xvfb, against the fake cabinet through the real
// bridge and the real http command: balance, tariff change, renewal, devices, promo code,
// referrals and both logouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/commands.hpp"
#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/subscription.hpp"
#include "support/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using support::ProgramPage;

const char* const kEmail = "user@example.test";

class AccountPages : public ::testing::Test {
protected:
    void SetUp() override {
        // The account logs in with this address; start() signs it in at the fake cabinet to get
        // real tokens instead of going through the login screen.
        cabinet.add_account(kEmail, "secret1");
        // The fake cabinet serves a subscription with one server named «Свой»; the returned
        // address is kept in `own` so the cabinet's subscription list can point at it.
        own = cabinet.serve_subscription("own", support::subscription_body({support::server_config("Свой", "127.0.0.1")}));
        cabinet.scenario([&](support::CabinetScenario& s) {
            // Subscription id 11 is the one whose id the device list must send as subscription_id.
            s.subscriptions = json::array({support::cabinet_subscription(11, own)});
            // 50000 kopeks is the "500 ₽" most tests wait for before they act, and the base from
            // which purchases are taken off.
            s.balance_kopeks = 50000;
        });
    }

    // The program started with a signed-in account (and whatever else the test stores).
    std::unique_ptr<ProgramPage> start(std::map<std::string, std::string> extra = {},
                                       std::map<std::string, support::ProgramPage::Command> overrides = {}) {
        // Fresh tokens per start, so two pages started in one test each hold a refresh token of
        // their own at the cabinet.
        support::CabinetTokens tokens = cabinet.sign_in(kEmail);
        std::map<std::string, std::string> storage = {
            {"vm_base", cabinet.base()}, {"vm_access", tokens.access}, {"vm_refresh", tokens.refresh},
            {"vm_expires", "0"}};
        // std::map::insert skips keys already present, so `extra` can add keys but cannot replace
        // the base or the tokens set above.
        storage.insert(extra.begin(), extra.end());
        auto page = std::make_unique<ProgramPage>(storage, std::move(overrides));
        // Waiting for the first balance request as well as the home page means the first load has
        // reached the cabinet before the test cans replies or counts requests.
        EXPECT_TRUE(page->h().wait_until(
            [&] { return page->shown("home") && !cabinet.requests_to("/api/cabinet/balance").empty(); }, 15s));
        return page;
    }
    void canned(const std::string& call, int status, const std::string& body,
                const std::string& content_type = "application/json") {
        // The canned reply stays until a test erases it or clears `replies`, so each later call
        // with that method and path gets it too.
        cabinet.scenario([&](support::CabinetScenario& s) { s.replies[call] = {status, body, content_type}; });
    }
    // Requests to the cabinet's calls (not the subscriptions) from position `from` on.
    std::vector<std::string> calls_since(std::size_t from) {
        std::vector<std::string> out;
        auto all = cabinet.cabinet_requests();
        // `from` is a position taken earlier from cabinet_requests().size(), so only calls made
        // after that moment are listed, as "METHOD path" without the query.
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
        return out;
    }
    bool message_is(ProgramPage& p, const std::string& text, const std::string& kind) {
        return p.h().wait_until([&] {
            // Both the text and the class must match: the class is "msg info" for a success and
            // "msg err" for a failure, so a right text with the wrong kind still fails.
            return p.text("homeMessage") == text &&
                   p.js("document.getElementById('homeMessage').className").get<std::string>() == "msg " + kind;
        });
    }
    // Picks the picker's row at `position` (from 1) by a real click.
    void pick(ProgramPage& p, int position) {
        // ASSERT here returns only from pick, so a caller that goes on after a missing picker
        // fails at its next check instead.
        ASSERT_TRUE(p.wait_shown("pickSheet"));
        // nth-of-type counts the buttons inside #pickList, so position 1 is the top row as
        // picker_rows() lists it.
        p.click("#pickList button:nth-of-type(" + std::to_string(position) + ")");
    }

    support::OpenerRecorder opener;  // the desktop's opener, first on PATH
    support::FakeCabinet cabinet;
    std::string own;
};

TEST_F(AccountPages, BalanceShowsZeroDashAndKeepsTheLastValueForThePickers) {
    auto page = start();
    // 50000 kopeks from SetUp shown as roubles: 50000 / 100 = 500.
    ASSERT_TRUE(page->wait_text("balanceValue", "500 ₽"));
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* shown;
    } cases[] = {
        {"0 is a balance", 200, R"({"balance_kopeks":0,"balance":700})", "0 ₽"},
        {"balance when balance_kopeks is null", 200, R"({"balance_kopeks":null,"balance":12345})", "123,45 ₽"},
        {"neither key", 200, "{}", "—"},
        {"the read itself fails", 500, "{}", "—"},
    };
    // Each case changes only the canned reply and presses refresh, so the cases run in order on
    // one page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canned("GET /api/cabinet/balance", c.status, c.body);
        page->click("#refresh");
        EXPECT_TRUE(page->wait_text("balanceValue", c.shown));
    }
    // After "neither" the balance is unknown: no note. A failed read after a good one keeps it.
    canned("GET /api/cabinet/balance", 200, "{}");
    cabinet.scenario([](support::CabinetScenario& s) {
        // One tariff whose single 30-day period costs 60000 kopeks, 600 ₽, more than the 500 ₽ the
        // balance will hold.
        s.tariffs = json::parse(R"([{"id":1,"name":"Про","periods":{"30":60000}}])");
    });
    page->click("#refresh");
    ASSERT_TRUE(page->wait_text("balanceValue", "—"));
    page->click("#openTariffs");
    ASSERT_TRUE(page->wait_shown("pickSheet"));
    // With the balance unknown the picker shows no balance note at all.
    EXPECT_FALSE(page->shown("pickMessage"));
    // The picker is hidden by its class only, without a pick, so the next open starts from the
    // tariff list again.
    page->js("document.getElementById('pickSheet').classList.add('hidden')");
    canned("GET /api/cabinet/balance", 200, R"({"balance_kopeks":50000})");
    page->click("#refresh");
    ASSERT_TRUE(page->wait_text("balanceValue", "500 ₽"));
    canned("GET /api/cabinet/balance", 503, "{}");
    page->click("#refresh");
    // A 503 after a good read shows a dash on the page, yet the pickers below still use the last
    // value read, 500 ₽.
    ASSERT_TRUE(page->wait_text("balanceValue", "—"));
    page->click("#openTariffs");
    pick(*page, 1);
    ASSERT_TRUE(page->wait_text("pickTitle", "Срок · Про"));
    EXPECT_EQ(page->text("pickMessage"), "На балансе 500 ₽");
    // 600 ₽ is more than 500 ₽, so the period is marked as not covered.
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"30 дней / не хватает на балансе / 600 ₽"}));
}

TEST_F(AccountPages, ATariffChangeEndToEnd) {
    cabinet.scenario([](support::CabinetScenario& s) {
        s.tariffs = json::parse(R"([
            {"id":5,"traffic_limit_gb":0,"device_limit":3,"periods":{"30":29900,"7":9900,"0":1,"x":2}},
            {"id":6,"name":"Большой <b>","traffic_limit_gb":100,"period_prices":{"90":99900}}])");
    });
    auto page = start();
    ASSERT_TRUE(page->wait_text("balanceValue", "500 ₽"));
    page->click("#openTariffs");
    ASSERT_TRUE(page->wait_text("pickTitle", "Выберите тариф"));
    EXPECT_EQ(page->text("pickMessage"), "На балансе 500 ₽");
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"Тариф №5 / трафик без ограничений · 3 устр.",
                                                              "Большой <b> / 100 ГБ"}));
    pick(*page, 1);
    ASSERT_TRUE(page->wait_text("pickTitle", "Срок · Тариф №5"));
    // Rows are sorted by days, 7 before 30, and kopeks become whole roubles: 9900 is 99 and 29900
    // is 299.
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"7 дней / спишется с баланса / 99 ₽",
                                                              "30 дней / спишется с баланса / 299 ₽"}));
    // Counted before the pick, so calls_since shows the purchase first and then the reload it
    // starts.
    std::size_t before = cabinet.cabinet_requests().size();
    pick(*page, 2);
    ASSERT_TRUE(message_is(*page, "Тариф изменён.", "info"));
    auto purchases = cabinet.requests_to("/api/cabinet/subscription/purchase-tariff");
    ASSERT_EQ(purchases.size(), 1u);
    // The second row of the period picker is 30 days, so the body carries the tariff id 5 and 30.
    EXPECT_EQ(json::parse(purchases[0].body), json::parse(R"({"tariff_id":5,"period_days":30})"));
    EXPECT_EQ(purchases[0].header("Content-Type"), "application/json");
    auto after = calls_since(before);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "POST /api/cabinet/subscription/purchase-tariff");
    EXPECT_NE(std::find(after.begin(), after.end(), "GET /api/cabinet/subscriptions"), after.end());
    // 50000 - 29900 = 20100 kopeks, shown as 201 ₽ once the reload has read the new balance.
    EXPECT_TRUE(page->wait_text("balanceValue", "201 ₽"));  // read again by the reload
}

TEST_F(AccountPages, NothingToChangeToAndATariffWithoutPeriods) {
    auto page = start();
    page->click("#openTariffs");
    // The scenario has no tariffs, so the page shows this as an error and never opens the picker.
    ASSERT_TRUE(message_is(*page,
                           "Сменить тариф сейчас не на что. Возможны ограничения: понижение тарифа может быть "
                           "выключено, а тарифы, на которые подписка уже есть, не предлагаются.",
                           "err"));
    EXPECT_FALSE(page->shown("pickSheet"));
    cabinet.scenario([](support::CabinetScenario& s) { s.tariffs = json::parse(R"([{"id":7,"periods":{}}])"); });
    page->click("#openTariffs");
    // The tariff with an empty periods map is still listed; picking it shows the error instead of
    // an empty period list.
    pick(*page, 1);
    ASSERT_TRUE(message_is(*page, "У тарифа «Тариф №7» не задано ни одного срока.", "err"));
    EXPECT_FALSE(page->shown("pickSheet"));
}

TEST_F(AccountPages, ARenewalAndARefusedOne) {
    cabinet.scenario([](support::CabinetScenario& s) {
        s.renewal = json::parse(R"({"periods":{"30":10000,"365":90000}})");
    });
    auto page = start();
    ASSERT_TRUE(page->wait_text("balanceValue", "500 ₽"));
    page->click("#renewButton");
    ASSERT_TRUE(page->wait_text("pickTitle", "На сколько продлить"));
    // 10000 kopeks (100 ₽) fits into 500 ₽ and 90000 (900 ₽) does not.
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"30 дней / спишется с баланса / 100 ₽",
                                                              "365 дней / не хватает на балансе / 900 ₽"}));
    pick(*page, 1);
    ASSERT_TRUE(message_is(*page, "Подписка продлена.", "info"));
    EXPECT_EQ(json::parse(cabinet.requests_to("/api/cabinet/subscription/renew").at(0).body),
              json::parse(R"({"period_days":30})"));
    // 50000 - 10000 = 40000 kopeks, read again after the renewal.
    ASSERT_TRUE(page->wait_text("balanceValue", "400 ₽"));

    // The one the balance does not cover can still be picked: the cabinet refuses it.
    page->click("#renewButton");
    ASSERT_TRUE(page->wait_shown("pickSheet"));
    std::size_t before = cabinet.cabinet_requests().size();  // before the pick: its own request counts
    pick(*page, 2);
    ASSERT_TRUE(message_is(*page, "Недостаточно средств на балансе", "err"));
    // A request of the test's own through the page, after the refusal: a reload would have
    // been sent before it.
    page->js("api.balance(); 0");
    // Two calls: the refused renewal and the test's own balance read, in the order they were sent.
    ASSERT_TRUE(page->h().wait_until([&] { return calls_since(before).size() >= 2; }));
    EXPECT_EQ(calls_since(before), (std::vector<std::string>{"POST /api/cabinet/subscription/renew",
                                                             "GET /api/cabinet/balance"}));  // nothing reloaded
    // The balance stays at its old value, since nothing was read again after the refusal.
    EXPECT_EQ(page->text("balanceValue"), "400 ₽");
}

TEST_F(AccountPages, DevicesTheirRemovalByAnEncodedKeyAndOneWithoutAKey) {
    cabinet.scenario([](support::CabinetScenario& s) {
        // The key holds a slash and a space, so the removal must encode it to keep it one path
        // segment.
        s.devices = json::parse(R"([
            {"hwid":"a/b c","device_model":"Ноутбук","platform":"Linux","last_seen_at":"2026-12-01 10:00"},
            {"name":"Без ключа"}])");
    });
    auto page = start();
    page->click("#openDevices");
    ASSERT_TRUE(page->wait_text("pickTitle", "Подключённые устройства"));
    // Two devices listed against a limit of 3.
    EXPECT_EQ(page->text("pickMessage"), "Занято 2 из 3");
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"Ноутбук / Linux · 2026-12-01 10:00",
                                                              "Без ключа / нажмите, чтобы отключить"}));
    EXPECT_EQ(cabinet.requests_to("/api/cabinet/subscription/devices").at(0).target,
              "/api/cabinet/subscription/devices?subscription_id=11");
    pick(*page, 2);
    // The keyless device can be picked, but no request is sent; the page explains instead.
    ASSERT_TRUE(message_is(*page, "У этого устройства нет опознавателя — отключить его можно только в кабинете.",
                           "err"));

    page->click("#openDevices");
    pick(*page, 1);
    ASSERT_TRUE(page->wait_text("pickTitle", "Отключить «Ноутбук»?"));
    EXPECT_FALSE(page->shown("pickMessage"));
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{"Отключить / освободит место в лимите тарифа",
                                                              "Отмена / оставить как есть"}));
    // The second row of the confirmation is the cancel one.
    pick(*page, 2);  // Отмена
    // Time for any request the cancel might have sent to arrive before checking that none did.
    page->h().spin(300ms);
    EXPECT_TRUE(cabinet.requests_to("/api/cabinet/subscription/devices/a/b c").empty());

    page->click("#openDevices");
    pick(*page, 1);
    ASSERT_TRUE(page->wait_text("pickTitle", "Отключить «Ноутбук»?"));
    pick(*page, 1);
    ASSERT_TRUE(message_is(*page, "Устройство «Ноутбук» отключено.", "info"));
    std::vector<std::string> targets;
    // Gathers every DELETE the cabinet saw, so a request sent by the cancel above would also show
    // up here.
    for (const auto& r : cabinet.requests())
        if (r.method == "DELETE") targets.push_back(r.target);
    // Exactly one removal, with "/" as %2F and the space as %20.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/cabinet/subscription/devices/a%2Fb%20c"}));
    // The fake cabinet dropped the device from its own scenario, leaving only the keyless one.
    EXPECT_EQ(cabinet.scenario_copy().devices.size(), 1u);
}

TEST_F(AccountPages, PromoCode) {
    cabinet.scenario([](support::CabinetScenario& s) { s.promo_codes["Summer25"] = "Начислено 100 ₽"; });
    auto page = start();
    ASSERT_TRUE(page->wait_text("serverName", "Свой"));
    ASSERT_FALSE(page->shown("homeMessage"));
    std::size_t before = cabinet.cabinet_requests().size();
    // A code of spaces only: the page sends nothing and shows no message.
    page->js("document.getElementById('promoCode').value = '   '");
    page->click("#promoSubmit");
    page->h().spin(300ms);
    EXPECT_EQ(calls_since(before), (std::vector<std::string>{}));
    EXPECT_FALSE(page->shown("homeMessage"));

    page->js("document.getElementById('promoCode').value = 'nope'");
    page->click("#promoSubmit");
    ASSERT_TRUE(message_is(*page, "Промокод не найден", "err"));
    // A refused code stays in the field and the button is enabled again, so the person can correct
    // the code.
    EXPECT_EQ(page->js("document.getElementById('promoCode').value"), "nope");
    EXPECT_EQ(page->js("document.getElementById('promoSubmit').disabled"), false);

    // The surrounding spaces are trimmed before sending, as the body check at the end shows.
    page->js("document.getElementById('promoCode').value = ' Summer25 '");
    before = cabinet.cabinet_requests().size();
    page->click("#promoSubmit");
    ASSERT_TRUE(message_is(*page, "Начислено 100 ₽", "info"));
    // A code that was taken clears the field.
    EXPECT_EQ(page->js("document.getElementById('promoCode').value"), "");
    EXPECT_EQ(page->js("document.getElementById('promoSubmit').disabled"), false);
    auto after = calls_since(before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "POST /api/cabinet/promocode/activate");
    EXPECT_NE(std::find(after.begin(), after.end(), "GET /api/cabinet/subscriptions"), after.end());
    EXPECT_EQ(json::parse(cabinet.requests_to("/api/cabinet/promocode/activate").back().body),
              json::parse(R"({"code":"Summer25"})"));
}

// A captive portal or a proxy answers in the cabinet's place with a page of its own: what
// the person is shown is that the cabinet was not reached, not a success with nothing in it,
// and the session outlives a refresh that such a page answered.
TEST_F(AccountPages, APortalsPageIsNotTheCabinetsWord) {
    // An HTML page answered with status 200, as a portal would give it, in place of the cabinet's
    // JSON.
    const std::string portal = "<html><body><h1>Войдите в сеть Wi-Fi</h1></body></html>";
    auto page = start();
    ASSERT_TRUE(page->wait_text("serverName", "Свой"));
    struct Case {
        const char* name;
        const char* call;
        const char* button;
    } cases[] = {
        {"promo code", "POST /api/cabinet/promocode/activate", "#promoSubmit"},
        {"tariffs", "GET /api/cabinet/subscription/purchase-options", "#openTariffs"},
        {"renewal", "GET /api/cabinet/subscription/renewal-options", "#renewButton"},
        {"reload", "GET /api/cabinet/subscriptions", "#refresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canned(c.call, 200, portal, "text/html");
        // The message is emptied so that message_is sees this case's text, and the code is filled
        // so the promo button is not skipped as empty.
        page->js("document.getElementById('homeMessage').textContent = ''; "
                 "document.getElementById('promoCode').value = 'SUMMER25'");
        page->click(c.button);
        EXPECT_TRUE(message_is(*page, "Сервис не найден.", "err")) << page->text("homeMessage");
        EXPECT_FALSE(page->shown("pickSheet"));
        // The canned page is removed so the next case's other calls reach the real fake cabinet.
        cabinet.scenario([&](support::CabinetScenario& s) { s.replies.erase(c.call); });
    }

    const std::string refresh = page->stored("vm_refresh").get<std::string>();
    canned("POST /api/cabinet/auth/refresh", 404, "<html><body>Not Found</body></html>", "text/html");
    // Expiring the access token makes the next call get a 401, which sends the page to the refresh
    // call that the portal's 404 page answers.
    cabinet.expire_access_tokens();
    page->click("#refresh");
    ASSERT_TRUE(message_is(*page, "Not authenticated", "err")) << page->text("homeMessage");
    ASSERT_EQ(cabinet.requests_to("/api/cabinet/auth/refresh").size(), 1u);
    // The portal's answer does not count as the cabinet's refusal: the stored refresh token is
    // kept and the cabinet still holds it live.
    EXPECT_EQ(page->stored("vm_refresh"), refresh);
    EXPECT_TRUE(cabinet.live_refresh_tokens().count(refresh));

    // The cabinet's own refusal of a token it no longer knows still ends the session.
    cabinet.scenario([](support::CabinetScenario& s) { s.replies.clear(); });
    // A token the cabinet never issued, so its refusal is the cabinet's own.
    page->js("localStorage.setItem('vm_refresh', 'refresh-unknown')");
    page->click("#refresh");
    // The session ends: both stored tokens are removed.
    ASSERT_TRUE(page->h().wait_until([&] { return page->stored("vm_refresh").is_null(); }));
    EXPECT_TRUE(page->stored("vm_access").is_null());
}

TEST_F(AccountPages, TheReferralLinkOpensInTheDesktopsOpener) {
    cabinet.scenario([](support::CabinetScenario& s) {
        s.referral = json::parse(
            R"({"referral_link":"https://t.me/velmora_test_bot?start=ref42","invited_count":2,"earned_kopeks":15050})");
    });
    auto page = start();
    page->click("#openReferral");
    ASSERT_TRUE(page->wait_text("pickTitle", "Приглашайте друзей"));
    // 15050 kopeks is 150,50, shown without the trailing zero.
    EXPECT_EQ(page->text("pickMessage"), "Приглашено: 2 · заработано 150,5 ₽");
    EXPECT_EQ(page->picker_rows(), (std::vector<std::string>{
                                       "https://t.me/velmora_test_bot?start=ref42 / нажмите, чтобы открыть в Telegram"}));
    pick(*page, 1);
    // The pick hands the link to the desktop's opener, recorded by the fixture's OpenerRecorder.
    EXPECT_TRUE(page->h().wait_until([&] {
        return opener.urls() == std::vector<std::string>{"https://t.me/velmora_test_bot?start=ref42"};
    }));
    EXPECT_FALSE(page->shown("pickSheet"));
}

TEST_F(AccountPages, TheCabinetPagesFollowTheSiteNotTheBase) {
    auto page = start();
    // Both buttons are pressed before waiting, and the opener must get their two addresses in the
    // order pressed.
    page->click("#topup");
    page->click("#openCabinet");
    std::string site = page->js("SITE_ADDRESS").get<std::string>();
    EXPECT_TRUE(page->h().wait_until([&] {
        return opener.urls() == std::vector<std::string>{site + "/cabinet.html#balance", site + "/cabinet.html"};
    }));
    // The site address is https, while the stored base is the fake cabinet's local address, so the
    // two cannot be mixed up.
    EXPECT_EQ(site.rfind("https://", 0), 0u);
}

// A double click on a button that opens an address opens the browser once; a deliberate
// press a while later opens it again.
TEST_F(AccountPages, ADoubleClickOpensTheCabinetPageOnce) {
    int asked = 0;  // open_url commands that reached the program
    // The override counts each open_url command and then hands it on to the program's own
    // dispatch, so the address still reaches the opener.
    auto page = start({}, {{"open_url", [&](shell::AppHandle app, shell::Invocation& call) {
                                ++asked;
                                return app::dispatch_command(app, call);
                            }}});
    std::string site = page->js("SITE_ADDRESS").get<std::string>();
    // Counts real pointer clicks (isTrusted) on the two buttons in the capture phase, before any
    // handler of the page can stop them.
    page->js("window.pressesSeen = 0; document.addEventListener('click', (e) => {"
             " if (e.isTrusted && e.target.closest('#topup, #openCabinet')) ++window.pressesSeen; }, true); 0");
    // Both presses have reached the page and every command they sent has reached the program.
    auto pressed = [&](int presses) {
        EXPECT_TRUE(page->h().wait_until([&] { return page->js("window.pressesSeen").get<int>() >= presses; }))
            << "the presses did not arrive";
        // A command sent after the presses; its answer is taken as the point by which the open_url
        // commands sent before it have been handled.
        page->h().invoke("status");
        EXPECT_TRUE(opener.wait_idle());
    };
    auto double_click = [&](const std::string& id) {
        // Scrolling the button to the middle and waiting for the page to stand still lets the real
        // double click land on the button.
        page->js("document.getElementById('" + id + "').scrollIntoView({block: 'center'}), 0");
        ASSERT_TRUE(page->wait_still());
        page->h().double_click("#" + id);
    };
    double_click("topup");
    pressed(2);
    double_click("openCabinet");
    pressed(4);
    // Four presses, two open_url commands: each double click opened its address once.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(opener.urls(), (std::vector<std::string>{site + "/cabinet.html#balance", site + "/cabinet.html"}));
    // A person who comes back to it a good second later means it: the page opens it again.
    page->h().spin(1500ms);
    page->h().click("#topup");
    pressed(5);
    EXPECT_EQ(opener.urls(), (std::vector<std::string>{site + "/cabinet.html#balance", site + "/cabinet.html",
                                                        site + "/cabinet.html#balance"}));
}

// What stays in local storage after a logout, besides what the logout removes.
const std::map<std::string, std::string> kKept = {
    {"vm_tun", "1"}, {"vm_hwid", "dev-1"}, {"vm_server", "0"}, {"vm_update_hidden", "9.9.9"}};

TEST_F(AccountPages, AccountLogoutLeavesTheGuestLinkAndStartsInGuestMode) {
    std::string guest =
        cabinet.serve_subscription("guest", support::subscription_body({support::server_config("Гость", "127.0.0.1")}));
    // The account's own address is the guest link, so the start-up keeps it.
    cabinet.scenario([&](support::CabinetScenario& s) {
        s.subscriptions = json::array({support::cabinet_subscription(11, guest)});
    });
    auto extra = kKept;
    extra["vm_guest_subscription"] = guest;
    int disconnects = 0;
    // The override counts disconnect commands and then runs the real one; the logout must
    // disconnect exactly once.
    auto page = start(extra, {{"disconnect", [&](shell::AppHandle app, shell::Invocation& call) {
                                   ++disconnects;
                                   return app::dispatch_command(app, call);
                               }}});
    std::string refresh = page->js("localStorage.getItem('vm_refresh')").get<std::string>();
    // The page's refresh token is live before the logout, so the check below proves the logout
    // ended it.
    ASSERT_TRUE(cabinet.live_refresh_tokens().count(refresh));
    // The load's last word comes first: a box that appears later moves the page under the click.
    ASSERT_TRUE(page->wait_text("homeMessage", "Пока у аккаунта нет своей подписки, используется гостевой доступ."));
    page->click("#logout");
    page->h().wait_for_load();
    EXPECT_EQ(disconnects, 1);
    auto logouts = cabinet.requests_to("/api/cabinet/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    // The logout sends the refresh token in its body and an Authorization header, and the cabinet
    // then no longer holds that token live.
    EXPECT_EQ(json::parse(logouts[0].body), json({{"refresh_token", refresh}}));
    EXPECT_FALSE(logouts[0].header("Authorization").empty());
    EXPECT_FALSE(cabinet.live_refresh_tokens().count(refresh));
    // Only the three session keys are removed; the kept keys and the guest link stay as they were.
    for (const char* key : {"vm_access", "vm_refresh", "vm_expires"})
        EXPECT_TRUE(page->js(std::string("localStorage.getItem('") + key + "')").is_null()) << key;
    for (const auto& [key, value] : kKept)
        EXPECT_EQ(page->js("localStorage.getItem('" + key + "')"), value) << key;
    EXPECT_EQ(page->js("localStorage.getItem('vm_guest_subscription')"), guest);
    // Started afresh in guest mode.
    EXPECT_TRUE(page->wait_text("logout", "Отключить гостевой доступ"));
    EXPECT_TRUE(page->shown("home"));
    EXPECT_TRUE(page->shown("guestAccountLogin"));
}

TEST_F(AccountPages, AccountLogoutWithoutAGuestLinkStartsOnTheLoginScreen) {
    // Only the kept keys and the session keys are stored, with no guest link, so after the logout
    // the login screen comes up.
    auto page = start(kKept);
    page->click("#logout");
    page->h().wait_for_load();
    EXPECT_EQ(cabinet.requests_to("/api/cabinet/auth/logout").size(), 1u);
    EXPECT_TRUE(page->wait_shown("auth"));
    EXPECT_FALSE(page->shown("home"));
    for (const auto& [key, value] : kKept)
        EXPECT_EQ(page->js("localStorage.getItem('" + key + "')"), value) << key;
}

// The cabinet rotates the refresh token at every refresh, so a refresh on the logout's way
// (ahead of an expiring access token, or after the cabinet's 401 for an expired one) must not
// leave the token it issued live.
TEST_F(AccountPages, ALogoutThatRefreshesOnItsWayEndsTheSessionAtTheCabinet) {
    struct Case {
        const char* what;
        // When the token expires within a second, the page refreshes before the logout. Otherwise
        // the cabinet's 401 makes it refresh and send the logout a second time.
        bool expiring;  // the page knows the access token is about to expire; else the cabinet says 401
        std::size_t logouts;
    } cases[] = {{"refreshed after the 401", false, 2}, {"refreshed ahead of the expiry", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tokens live before this case signed in are left out, so only this case's session is
        // judged.
        const std::set<std::string> earlier = cabinet.live_refresh_tokens();  // an earlier case's
        auto page = start();
        const std::string first = page->js("localStorage.getItem('vm_refresh')").get<std::string>();
        ASSERT_TRUE(cabinet.live_refresh_tokens().count(first));
        if (c.expiring)
            page->js("localStorage.setItem('vm_expires', String(Date.now() + 1000)), true");
        else
            cabinet.expire_access_tokens();
        // Clearing here makes the counts below cover only what the logout sent.
        cabinet.clear_requests();
        page->click("#logout");
        page->h().wait_for_load();
        ASSERT_TRUE(page->wait_shown("auth"));
        auto refreshes = cabinet.requests_to("/api/cabinet/auth/refresh");
        ASSERT_EQ(refreshes.size(), 1u);
        // The refresh uses the token from the start, which the cabinet then replaces; the
        // replacement is the token that must be ended.
        EXPECT_EQ(json::parse(refreshes[0].body), json({{"refresh_token", first}}));
        EXPECT_EQ(cabinet.requests_to("/api/cabinet/auth/logout").size(), c.logouts);
        std::set<std::string> live;
        for (const auto& token : cabinet.live_refresh_tokens())
            if (!earlier.count(token)) live.insert(token);
        // Neither the first token nor the one the refresh issued may stay live.
        EXPECT_EQ(live, std::set<std::string>{}) << "this device's session is still live";
        EXPECT_TRUE(page->js("localStorage.getItem('vm_refresh')").is_null());
    }
}

TEST_F(AccountPages, ALogoutWhoseDisconnectFailsStillEnds) {
    auto page = start(kKept, {{"disconnect", [](shell::AppHandle, shell::Invocation& call) {
                                   // The disconnect is refused with an error instead of being run.
                                   call.reject("task disconnect failed: engine state poisoned");
                                   return true;
                               }}});
    page->click("#logout");
    page->h().wait_for_load();
    // With the disconnect refused, no logout reaches the cabinet, yet the stored session is still
    // removed and the login screen shown.
    EXPECT_TRUE(cabinet.requests_to("/api/cabinet/auth/logout").empty());
    EXPECT_TRUE(page->js("localStorage.getItem('vm_refresh')").is_null());
    EXPECT_TRUE(page->wait_shown("auth"));
}

TEST_F(AccountPages, GuestLogoutRemovesOnlyTheGuestLink) {
    std::string guest =
        cabinet.serve_subscription("guest", support::subscription_body({support::server_config("Гость", "127.0.0.1")}));
    auto storage = kKept;
    storage["vm_base"] = cabinet.base();
    storage["vm_guest_subscription"] = guest;
    // Built directly, without start(): there are no tokens, only the guest link and the base, so
    // the program comes up in guest mode.
    ProgramPage page(storage);
    ASSERT_TRUE(page.wait_text("logout", "Отключить гостевой доступ"));
    page.click("#logout");
    page.h().wait_for_load();
    // A guest logout makes no cabinet call at all.
    EXPECT_TRUE(cabinet.cabinet_requests().empty());
    // Only the guest link is removed; the kept keys stay and the login screen follows.
    EXPECT_TRUE(page.js("localStorage.getItem('vm_guest_subscription')").is_null());
    for (const auto& [key, value] : kKept)
        EXPECT_EQ(page.js("localStorage.getItem('" + key + "')"), value) << key;
    EXPECT_TRUE(page.wait_shown("auth"));
}

}  // namespace
