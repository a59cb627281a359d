// The whole program under Xvfb as a person uses it: the real page (real clicks), the real
// bridge and commands (http, load_subscription), the fake cabinet and subscriptions on
// loopback.
#include "page_rig.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using PageFlow = page_rig::PageFlow;

TEST_F(PageFlow, StoredTokensOpenHomeWithTheFirstActiveSubscriptionAndAPickSurvivesARestart) {
    std::string first = list_of_two("first");
    std::string second = cabinet.serve_subscription("second", support::subscription_body({
        support::server_config("Хельсинки", "s3.example.net", "grpc", "reality"),
        support::server_config("Варшава", "s4.example.net", "ws", "tls")}));
    // The first entry is marked expired and inactive, so the page has to skip it and open the
    // second. The check further down that /sub/first was never requested proves that it skipped
    // it.
    json inactive = support::cabinet_subscription(1, first);
    inactive["status"] = "expired";
    inactive["is_active"] = false;
    own_subscriptions({inactive, support::cabinet_subscription(2, second)});
    json storage = signed_in();
    start(storage);

    EXPECT_TRUE(shown("home"));
    EXPECT_FALSE(shown("auth"));
    wait_text("serverName", "Хельсинки");
    EXPECT_EQ(text("serverTransport"), "reality · grpc");
    EXPECT_EQ(text("planName"), "Тариф 2");
    EXPECT_EQ(text("subPickName"), "Тариф 2");
    // The hint counts both entries the cabinet returned, the expired one included.
    EXPECT_EQ(text("subPickHint"), "подписок: 2 · нажмите, чтобы переключить");
    EXPECT_FALSE(shown("guestAccessCard"));
    // The cabinet saw the stored token; the chosen subscription was fetched with the device id.
    auto calls = cabinet.requests_to("/api/cabinet/subscriptions");
    ASSERT_EQ(calls.size(), 1u);
    // The page sent the vm_access value from the seeded storage as a Bearer token, with no login
    // in between.
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + storage["vm_access"].get<std::string>());
    auto fetched = cabinet.requests_to("/sub/second");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].header("x-hwid"), stored("vm_hwid"));
    EXPECT_TRUE(cabinet.requests_to("/sub/first").empty());

    click("#serverPick");
    ASSERT_TRUE(h->wait_until([&] { return shown("sheet"); }));
    EXPECT_EQ(js("document.querySelector('#sheet .label').textContent"), "Выберите сервер");
    // Each row joins its visible text and its aria-selected value, so the order of the rows and
    // the default pick (the first server) are checked together.
    EXPECT_EQ(js("[...document.querySelectorAll('#serverList .server')].map(r => r.textContent + ':' +"
                 " r.getAttribute('aria-selected')).join('|')"),
              "Хельсинкиreality · grpc:true|Варшаваtls · ws:false");
    click("#serverList .server:nth-child(2)");
    wait_text("serverName", "Варшава");
    EXPECT_FALSE(shown("sheet"));
    // Picking the second row stores "1", its index counted from zero, as a string in local
    // storage.
    EXPECT_EQ(stored("vm_server"), "1");

    // restart() launches on the same web-view data directory with no new keys, so only what the
    // page itself stored brings Варшава back.
    restart();
    wait_text("serverName", "Варшава");
    EXPECT_EQ(text("serverTransport"), "tls · ws");
}

TEST_F(PageFlow, GuestLinkWithoutTokensMakesNoCabinetCall) {
    std::string link = list_of_two("shared");
    start({{"vm_guest_subscription", link}});
    wait_text("serverName", "Амстердам");
    EXPECT_EQ(text("logout"), "Отключить гостевой доступ");
    EXPECT_TRUE(shown("guestAccessCard"));
    EXPECT_TRUE(shown("guestAccountLogin"));
    EXPECT_EQ(text("guestAccessText"), "Серверы получены по ссылке владельца. Кабинет, покупки и устройства недоступны.");
    EXPECT_EQ(text("planName"), "Гостевая подписка");
    // No element marked account-only may stay visible while the guest link is the only source.
    EXPECT_FALSE(js("document.querySelector('.account-only:not(.hidden)') !== null").get<bool>());
    EXPECT_EQ(cabinet.requests_to("/sub/shared").size(), 1u);
    // gtest evaluates the streamed message only when the expectation fails, so front() runs only
    // when the list is not empty.
    EXPECT_TRUE(cabinet.cabinet_requests().empty()) << cabinet_paths().front();
}

TEST_F(PageFlow, TheGuestLinkAsTheAccountsFallback) {
    std::string shared = list_of_two("shared");
    // Each case is one account whose own subscription address relates differently to the stored
    // guest link. The case records whether the link survives start-up, whether the guest card
    // shows, and which home message appears.
    struct Case {
        const char* name;
        std::string own;  // the account's own address
        bool link_kept;
        bool guest_card;
        std::string message;
    } cases[] = {
        {"own address equal to the link", shared, true, true,
         "Пока у аккаунта нет своей подписки, используется гостевой доступ."},
        {"own address elsewhere", list_of_two("own"), false, false, ""},
        {"own address that fails to load", cabinet.serve_subscription("broken", "   \n"), true, false,
         "подписка пуста или в незнакомом формате"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        own_subscriptions({support::cabinet_subscription(1, c.own)});
        json storage = signed_in();
        storage["vm_guest_subscription"] = shared;
        // start() stops the previous run and seeds fresh web-view storage, so each case begins
        // with the shared link in place.
        start(storage);
        // stored() yields a JSON string only while the key exists, so a dropped link reads as
        // false here.
        EXPECT_EQ(stored("vm_guest_subscription").is_string(), c.link_kept);
        EXPECT_EQ(shown("guestAccessCard"), c.guest_card);
        // A hidden message counts as empty text, which is why the middle case expects "".
        EXPECT_EQ(shown("homeMessage") ? text("homeMessage") : "", c.message);
        if (c.guest_card) {
            EXPECT_FALSE(shown("guestAccountLogin"));
            EXPECT_EQ(text("guestAccessText"), "Общая ссылка работает как запасная, пока у аккаунта нет своей подписки.");
            EXPECT_EQ(text("planName"), "Гостевая подписка");
        }
        EXPECT_EQ(text("logout"), "Выйти из аккаунта");
    }
}

TEST_F(PageFlow, AFailedSubscriptionsCallWithAndWithoutAGuestLink) {
    cabinet.scenario([](support::CabinetScenario& s) {
        // The 503 reply carries an HTML body rather than JSON, and the page still shows its own
        // text for it.
        s.replies["GET /api/cabinet/subscriptions"] = {503, "<html>busy</html>", "text/html"};
    });
    start(signed_in());
    wait_text("homeMessage", "Сервер временно недоступен.");
    EXPECT_EQ(text("serverName"), "Нет подписки");

    json storage = signed_in();
    storage["vm_guest_subscription"] = list_of_two("shared");
    // This second start repeats the same failing call, and the guest link now fills the home
    // screen, marked with the info style instead of an error.
    start(storage);
    wait_text("serverName", "Амстердам");
    EXPECT_EQ(text("homeMessage"), "Пока у аккаунта нет своей подписки, используется гостевой доступ.");
    EXPECT_TRUE(js("document.getElementById('homeMessage').classList.contains('info')").get<bool>());
}

TEST_F(PageFlow, AnAccessTokenThatExpiresDuringTheRunIsRefreshedOnce) {
    own_subscriptions({support::cabinet_subscription(1, list_of_two("own"))});
    json storage = signed_in();
    start(storage);
    wait_text("serverName", "Амстердам");
    cabinet.expire_access_tokens();
    // The requests are cleared after expiring the tokens, so only the traffic caused by the
    // refresh click is compared.
    cabinet.clear_requests();

    EXPECT_EQ(text("refresh"), "Обновить");
    click("#refresh");
    ASSERT_TRUE(h->wait_until([&] { return cabinet.requests_to("/sub/own").size() == 1; }));
    // The extra spin gives any duplicate refresh or retry time to arrive before the paths are
    // read.
    h->spin(300ms);
    std::vector<std::string> want = {"GET /cabinet/subscriptions", "POST /cabinet/auth/refresh",
                                     "GET /cabinet/subscriptions"};
    auto paths = cabinet_paths();
    // Balance requests are dropped because neither their number nor their position is asserted.
    // cabinet_paths() has already cut the leading "/api".
    paths.erase(std::remove(paths.begin(), paths.end(), "GET /cabinet/balance"), paths.end());
    EXPECT_EQ(paths, want);
    // Rotated: the page holds the new refresh token, and the old one is dead at the cabinet.
    EXPECT_NE(stored("vm_refresh"), storage["vm_refresh"]);
    // After rotation exactly one refresh token stays live at the cabinet, and it is the one the
    // page stored.
    EXPECT_EQ(cabinet.live_refresh_tokens(), std::set<std::string>{stored("vm_refresh").get<std::string>()});
    EXPECT_FALSE(shown("homeMessage"));
}

TEST_F(PageFlow, ServerNamesWithMarkupStayText) {
    std::string link = cabinet.serve_subscription("markup", support::subscription_body({
        support::server_config("<img src=x onerror=\"document.title='pwned'\">", "s1.example.net", "ws", "<b>tls</b>")}));
    json sub = support::cabinet_subscription(1, link);
    sub["tariff_name"] = "<i>Тариф</i>";
    own_subscriptions({sub});
    start(signed_in());
    wait_text("serverName", "<img src=x onerror=\"document.title='pwned'\">");
    EXPECT_EQ(text("planName"), "<i>Тариф</i>");
    click("#serverPick");
    ASSERT_TRUE(h->wait_until([&] { return shown("sheet"); }));
    // Markup in the names or the tariff must not create img, b or i elements.
    EXPECT_EQ(js("document.querySelectorAll('#serverList img, #serverList b, #home i').length"), 0);
    // An unchanged title shows that the onerror handler never ran.
    EXPECT_EQ(js("document.title"), "Velmora VPN");
}

}  // namespace
