// The exit dialog and the Escape key in the program under Xvfb: every close of the window
// asks, with the hint of that moment, and the dialog's buttons do what they say, also while a
// connection is up; and an account logout while connected.
#include "page_rig.hpp"

#include "support/loopback.hpp"
#include "support/test_child.hpp"
#include "support/x11_probe.hpp"

// After GoogleTest: the X11 headers define macros that clash with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kHintIdle =
    "«Свернуть» — приложение останется в трее и откроется по значку. "
    "«Выйти» — закроется полностью, вместе со своими процессами.";
const char* const kHintConnected =
    "«Свернуть» — VPN продолжит работать, приложение останется в трее. "
    "«Выйти» — соединение разорвётся, процессы закроются, порты освободятся.";

class ExitDialog : public page_rig::PageFlow {
protected:
    bool wait_shown(const std::string& id, bool want = true) { return page->wait_shown(id, want); }
    // Once the overlays stand still, so the pointer lands where the layout says.
    void still() { ASSERT_TRUE(page->wait_still()); }
    unsigned long xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(h->gtk_window()))); }
    void wm_close() {
        x.request_close(xid());
        ASSERT_TRUE(wait_shown("exitAsk")) << "no exit dialog after a close";
    }
    std::string state() { return h->invoke("status").value.value("state", ""); }
    // Signed in, with one server that really carries traffic, and connected to it.
    void start_connected() {
        std::string link = cabinet.serve_subscription("own", support::subscription_body({support::vmess_config(vpn, "Амстердам")}));
        own_subscriptions({support::cabinet_subscription(1, link)});
        start(signed_in());
        ASSERT_TRUE(wait_text("serverName", "Амстердам"));
        click("#power");
        ASSERT_TRUE(wait_text("stateText", "Подключено · системный прокси"));
        ASSERT_EQ(state(), "connected");
    }
    std::string hint() { return text("exitHint"); }

    support::X11Probe x;
    support::VmessServer vpn;
};

TEST_F(ExitDialog, AWindowManagerCloseAsksWithTheHintOfThatMoment) {
    start_connected();
    EXPECT_EQ(hint(), "");
    for (bool connected : {true, false, true}) {
        SCOPED_TRACE(connected);
        if (connected != (state() == "connected")) {
            click("#power");
            ASSERT_TRUE(wait_text("stateText", connected ? "Подключено · системный прокси" : "Нажмите для подключения"));
        }
        wm_close();
        EXPECT_EQ(hint(), connected ? kHintConnected : kHintIdle);
        EXPECT_EQ(js("document.activeElement && document.activeElement.id"), "exitHide");
        EXPECT_TRUE(h->window_info().visible);
        EXPECT_FALSE(h->window_info().iconified);
        click("#exitCancel");
        EXPECT_TRUE(wait_shown("exitAsk", false));
    }
}

TEST_F(ExitDialog, TheCloseButtonAsksAndTheOverlayClosesTheDialog) {
    start();
    click("#close");
    ASSERT_TRUE(wait_shown("exitAsk"));
    EXPECT_EQ(hint(), kHintIdle);
    still();
    h->click_at(8, 400);  // beside the card, on the dimmed overlay
    EXPECT_TRUE(wait_shown("exitAsk", false));
    wm_close();
    still();
    h->click("#exitHint");  // on the card itself
    h->spin(200ms);
    EXPECT_TRUE(shown("exitAsk"));
}

TEST_F(ExitDialog, EscapeClosesTheExitDialogFirstThenThePicker) {
    start();
    js("openPicker('Выберите тариф', [PickerItem('a', 'b')], null, '')");
    ASSERT_TRUE(wait_shown("pickSheet"));
    wm_close();
    still();
    h->press_key("Escape");
    ASSERT_TRUE(wait_shown("exitAsk", false));
    EXPECT_TRUE(shown("pickSheet"));
    h->press_key("Escape");
    EXPECT_TRUE(wait_shown("pickSheet", false));
    // Escape on the update prompt is its "Не сейчас": the version is dismissed.
    js("showUpdateOffer(updateOffer({version: '9.0.0', can_install: false, command: null, failed: false}, ''))");
    ASSERT_TRUE(wait_shown("updateAsk"));
    still();
    h->press_key("Escape");
    EXPECT_TRUE(wait_shown("updateAsk", false));
    EXPECT_EQ(js("localStorage.getItem('vm_update_hidden')"), "9.0.0");
}

TEST_F(ExitDialog, HideToTrayKeepsTheConnectionUntilTheTrayShowsTheWindow) {
    with_tray_panel();
    start_connected();
    wm_close();
    click("#exitHide");
    EXPECT_TRUE(wait_shown("exitAsk", false));
    EXPECT_TRUE(h->wait_until([&] { return !h->window_info().visible; }));
    ASSERT_NE(h->handle().window("main"), nullptr);
    h->spin(500ms);
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(tray_host_->activate(), "");
    EXPECT_TRUE(h->wait_until([&] { return h->window_info().visible; }));
    EXPECT_FALSE(h->window_info().iconified);
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(text("stateText"), "Подключено · системный прокси");
}

// Quitting ends the process, so it runs in a child of its own.
TEST(ExitDialogQuit, QuitFullyStopsTheEngineAndEndsWithZero) {
    EXPECT_EQ(support::run_test_in_child("ExitDialog.QuitChild", "EXIT_DIALOG_CHILD"), 0);
    std::string log = support::read_file(page_rig::app_log());
    EXPECT_TRUE(log.ends_with("\n--- выход ---\n")) << log;
}

TEST_F(ExitDialog, QuitChild) {
    if (!std::getenv("EXIT_DIALOG_CHILD")) GTEST_SKIP() << "run by QuitFullyStopsTheEngineAndEndsWithZero";
    start_connected();
    ASSERT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
    wm_close();
    click("#exitQuit");
    EXPECT_TRUE(h->wait_until([&] {
        return js("['exitQuit', 'exitHide', 'exitCancel'].every(id => document.getElementById(id).disabled)")
            .get<bool>();
    }));
    EXPECT_EQ(hint(), "Отключаюсь и закрываю процессы…");
    ASSERT_TRUE(h->wait_until([&] { return h->app().exit_requested(); }, 20s));
    EXPECT_EQ(h->app().exit_code(), 0);
    // The engine is stopped by then; the page is still served until the process ends.
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
    // Still closable while the program winds down, the buttons staying disabled.
    h->press_key("Escape");
    EXPECT_TRUE(wait_shown("exitAsk", false));
    EXPECT_TRUE(js("document.getElementById('exitQuit').disabled").get<bool>());
}

// What stays in local storage after an account logout, besides the guest link.
const json kKept = {{"vm_tun", "0"}, {"vm_hwid", "dev-1"}, {"vm_server", "0"}, {"vm_update_hidden", "9.9.9"}};

TEST_F(ExitDialog, AnAccountLogoutWhileConnectedDisconnectsFirstAndStartsAsAGuest) {
    // The account's own address is the guest link, so the start-up keeps the link.
    std::string link = cabinet.serve_subscription("own", support::subscription_body({support::vmess_config(vpn, "Амстердам")}));
    own_subscriptions({support::cabinet_subscription(1, link)});
    json storage = signed_in();
    storage.update(kKept);
    storage["vm_guest_subscription"] = link;
    start(storage);
    ASSERT_TRUE(wait_text("serverName", "Амстердам"));
    click("#power");
    ASSERT_TRUE(wait_text("stateText", "Подключено · системный прокси"));
    std::string refresh = stored("vm_refresh");
    ASSERT_TRUE(cabinet.live_refresh_tokens().count(refresh));

    // The page reloads itself, so the click is not followed into the new page.
    js("document.getElementById('logout').scrollIntoView({block: 'center'}); 0");
    still();
    h->click("#logout");
    h->wait_for_load();
    settle();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
    auto logouts = cabinet.requests_to("/api/cabinet/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(json::parse(logouts[0].body), json({{"refresh_token", refresh}}));
    EXPECT_FALSE(cabinet.live_refresh_tokens().count(refresh));
    for (const char* key : {"vm_access", "vm_refresh", "vm_expires"}) EXPECT_TRUE(stored(key).is_null()) << key;
    for (const auto& [key, value] : kKept.items()) EXPECT_EQ(stored(key), value) << key;
    EXPECT_EQ(stored("vm_guest_subscription"), link);
    EXPECT_TRUE(wait_text("logout", "Отключить гостевой доступ"));
    EXPECT_TRUE(shown("guestAccountLogin"));
    EXPECT_EQ(text("stateText"), "Нажмите для подключения");
}

}  // namespace
