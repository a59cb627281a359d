// Connecting from the page in the real program: the power button, the tray items, the mode
// switch and the subscription switcher, through the real connect and disconnect commands,
// the stand-in core on the preferred ports and the private desktop's system proxy.
#include "page_rig.hpp"

#include "engine/log.hpp"
#include "engine/loopback.hpp"
#include "engine/process.hpp"
#include "support/loopback.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PageConnect : public page_rig::PageFlow {
protected:
    // Every text the state line shows from now on, in order.
    void follow_state_line() {
        js("window.stateLines = []; new MutationObserver(() => stateLines.push("
           "document.getElementById('stateText').textContent)).observe(document.getElementById('stateText'),"
           " {childList: true, characterData: true, subtree: true}); 0");
    }
    std::vector<std::string> state_lines() { return js("stateLines").get<std::vector<std::string>>(); }
    std::string gnome(const std::string& key, const std::string& schema = "org.gnome.system.proxy") {
        return desk.gsettings_get(schema, key);
    }
    // An HTTP request through the port the system proxy now names.
    std::optional<std::string> through_system_proxy(const std::string& url) {
        std::string port = gnome("port", "org.gnome.system.proxy.http");
        return engine::run_stdout("curl", {"-s", "--max-time", "15", "--noproxy", "", "--proxy",
                                           "http://127.0.0.1:" + port, url});
    }
    // The account with one subscription of two servers that really carry traffic.
    void start_connectable() {
        std::string link = cabinet.serve_subscription("own", support::subscription_body({
            support::vmess_config(vpn, "Амстердам"), support::vmess_config(vpn, "Франкфурт")}));
        own_subscriptions({support::cabinet_subscription(1, link)});
        start(signed_in());
        wait_text("serverName", "Амстердам");
    }
    // The core takes a second to start, so that the page stays busy long enough to be seen.
    void slow_core() {
        std::filesystem::remove(core_dir_ / "xray");
        support::write_file(core_dir_ / "xray",
                            "#!/bin/sh\nsleep 1\nexec '" + support::support_file("xray").string() + "' \"$@\"\n");
        std::filesystem::permissions(core_dir_ / "xray", std::filesystem::perms::owner_all);
    }
    bool body_has(const std::string& name) {
        return js("document.body.classList.contains(" + support::js_text(name) + ")").get<bool>();
    }

    support::VmessServer vpn;
    support::LoopbackHttpServer site;
};

TEST_F(PageConnect, PowerConnectsThroughTheSystemProxyAndDisconnects) {
    start_connectable();
    follow_state_line();
    click("#power");
    wait_text("stateText", "Подключено · системный прокси");
    EXPECT_EQ(state_lines().front(), "Подключение…");
    EXPECT_TRUE(body_has("connected"));
    EXPECT_FALSE(js("document.getElementById('power').disabled").get<bool>());
    EXPECT_EQ(gnome("mode"), "'manual'");

    const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/through-the-page";
    EXPECT_EQ(through_system_proxy(url), "hello from /through-the-page");
    EXPECT_TRUE(vpn.wait_access_to(site.port(), 5000)) << vpn.access_log();

    // The mode stays while connected, silently.
    click("#modes [data-mode='tun']");
    EXPECT_EQ(js("document.querySelector(\"#modes [data-mode='tun']\").getAttribute('aria-selected')"), "false");
    EXPECT_TRUE(stored("vm_tun").is_null());
    EXPECT_FALSE(shown("homeMessage"));

    click("#power");
    wait_text("stateText", "Нажмите для подключения");
    EXPECT_EQ(state_lines(), (std::vector<std::string>{"Подключение…", "Подключено · системный прокси", "Отключение…",
                                                       "Нажмите для подключения"}));
    EXPECT_FALSE(body_has("connected"));
    EXPECT_EQ(gnome("mode"), "'none'");
    EXPECT_EQ(log_count("подключение: сервер «Амстердам», режим прокси"), 1);
}

TEST_F(PageConnect, ARefusedConnectShowsTheEnginesText) {
    std::filesystem::remove(core_dir_ / "xray");
    support::write_file(core_dir_ / "xray", "#!/bin/sh\necho 'broken core' >&2\nexit 3\n");
    std::filesystem::permissions(core_dir_ / "xray", std::filesystem::perms::owner_all);
    start_connectable();
    // The broken core never listens; with the preferred ports held, the refusal comes on ports
    // of the system's choosing.
    engine::UniqueFd socks = engine::listen_loopback(10808), http = engine::listen_loopback(10809);
    click("#power");
    ASSERT_TRUE(h->wait_until([&] { return shown("homeMessage"); }, 20s))
        << text("stateText") << "\n" << ::testing::PrintToString(log_lines());
    wait_text("stateText", "Нажмите для подключения");
    // The engine logs its refusal after "отказ: " in one line (the message may hold the core's
    // own lines, escaped there); the page shows the text unchanged.
    std::string log;
    for (const auto& line : log_lines()) log += line + "\n";
    std::string shown_text = text("homeMessage");
    EXPECT_FALSE(shown_text.empty());
    EXPECT_NE(log.find(engine::log_line("отказ: " + shown_text) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(js("document.getElementById('homeMessage').classList.contains('err')").get<bool>());
    EXPECT_EQ(gnome("mode"), "'none'");
}

TEST_F(PageConnect, TrayItemsOnTheLoginScreenIdleConnectingAndConnected) {
    with_tray_panel();
    // The login screen: nothing to connect to.
    start();
    tray("connect");
    ASSERT_TRUE(h->wait_until([&] { return text("homeMessage") == "Дождитесь загрузки подписки."; }));
    EXPECT_TRUE(shown("auth"));
    EXPECT_FALSE(shown("home"));

    slow_core();
    start_connectable();
    follow_state_line();
    tray("disconnect");  // idle: ignored
    h->spin(300ms);
    tray("connect");
    ASSERT_TRUE(h->wait_until([&] { return text("stateText") == "Подключение…"; }));  // the core is slow
    tray("connect");  // connecting: both ignored
    tray("disconnect");
    wait_text("stateText", "Подключено · системный прокси");
    tray("connect");  // connected: ignored
    h->spin(300ms);
    // A disconnect is over too quickly to click into it here; the node tests hold the page in
    // that state.
    tray("disconnect");
    wait_text("stateText", "Нажмите для подключения");
    h->spin(500ms);
    EXPECT_EQ(state_lines(), (std::vector<std::string>{"Подключение…", "Подключено · системный прокси", "Отключение…",
                                                       "Нажмите для подключения"}));
    EXPECT_EQ(log_count("подключение: "), 1);
    EXPECT_EQ(log_count("системный прокси выключен"), 1);
    EXPECT_EQ(gnome("mode"), "'none'");
}

TEST_F(PageConnect, APickWhileConnectedReconnectsAndASubscriptionSwitchDisconnects) {
    std::string other = cabinet.serve_subscription("other", support::subscription_body({
        support::vmess_config(vpn, "Хельсинки")}));
    std::string own = cabinet.serve_subscription("own", support::subscription_body({
        support::vmess_config(vpn, "Амстердам"), support::vmess_config(vpn, "Франкфурт")}));
    own_subscriptions({support::cabinet_subscription(1, own), support::cabinet_subscription(2, other)});
    start(signed_in());
    wait_text("serverName", "Амстердам");
    click("#power");
    wait_text("stateText", "Подключено · системный прокси");

    click("#serverPick");
    ASSERT_TRUE(h->wait_until([&] { return shown("sheet"); }));
    click("#serverList .server:nth-child(2)");
    ASSERT_TRUE(h->wait_until([&] { return log_count("подключение: сервер «Франкфурт»") == 1; }, 20s));
    wait_text("stateText", "Подключено · системный прокси");
    EXPECT_EQ(log_count("системный прокси выключен"), 1) << "the engine stopped the first connection itself";

    click("#subPick");
    ASSERT_TRUE(h->wait_until([&] { return shown("pickSheet"); }));
    EXPECT_EQ(text("pickTitle"), "Ваши подписки");
    click("#pickList .server:nth-child(2)");
    wait_text("serverName", "Хельсинки");
    EXPECT_EQ(text("stateText"), "Нажмите для подключения");
    EXPECT_EQ(text("subPickName"), "Тариф 2");
    EXPECT_EQ(log_count("системный прокси выключен"), 2);
    EXPECT_EQ(gnome("mode"), "'none'");
    EXPECT_EQ(cabinet.requests_to("/sub/other").size(), 1u);
}

}  // namespace
