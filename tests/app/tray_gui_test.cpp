// The tray handlers inside the real shell with the program's setup_app: the test is the
// desktop's tray host (StatusNotifierWatcher) on its private session bus.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "gui_page_assets.hpp"
#include "shell/tray.hpp"
#include "support/tray_host.hpp"
#include "support/xembed_tray.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/shell/harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Event = shell::TrayIconEvent;

// Each test starts a fresh harness with the page assets and the program's setup. The page keeps
// every "tray" event payload in window.trays, so a test can check both which menu choices arrived
// and that other actions sent none.
class TrayGui : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<harness::Harness>(assets::gui_page_assets(), app_test::program());
        // The listener is in place before any tray action, so trays.length counts every event from
        // the start of the test.
        h->call("window.trays = []; await shellBridge.listen('tray', e => trays.push(e.payload)); return 0;");
    }
    // TrayHost and XEmbedTray wait through this, so their waits use the harness's wait_until with
    // the predicate and timeout they pass.
    support::TrayHost::Waiter waiter() {
        return [this](const std::function<bool()>& pred, std::chrono::milliseconds t) { return h->wait_until(pred, t); };
    }
    bool visible() { return gtk_widget_get_visible(GTK_WIDGET(h->gtk_window())); }
    // An ASSERT in a void helper only leaves the helper: a failed hide is recorded, but the
    // calling test carries on.
    void hide() {
        ASSERT_TRUE(h->operation("window:hide").ok);
        ASSERT_TRUE(h->wait_until([&] { return !visible(); }));
    }
    // Throws rather than returning null, so a test that reaches for a missing icon fails with this
    // text instead of dereferencing null.
    shell::TrayIcon& tray() {
        shell::TrayIcon* t = h->handle().tray("main");
        if (!t) throw std::runtime_error("no tray icon main");
        return *t;
    }
    std::unique_ptr<harness::Harness> h;
};

TEST_F(TrayGui, MenuChoicesReachThePageAsTrayEvents) {
    support::TrayHost host(waiter());
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration());
    // Clicks the labelled items in this order, so the page should hear connect, disconnect,
    // connect: one event per click.
    for (const char* label : {"Подключиться", "Отключиться", "Подключиться"}) EXPECT_GT(host.click_menu(label), 0);
    ASSERT_TRUE(h->wait_until([&] { return h->eval("trays.length") == 3; }));
    // Spinning a little longer after the third event lets any extra or repeated event arrive
    // before the whole list is compared.
    h->spin(200ms);
    EXPECT_EQ(h->eval("trays"), json({"connect", "disconnect", "connect"}));
}

TEST_F(TrayGui, ActivateShowsTheHiddenWindowAndNothingElseDoes) {
    support::TrayHost host(waiter());
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration());
    hide();
    // Secondary activation and the context menu are tried while the window is hidden, so the check
    // below shows that neither of them shows it.
    EXPECT_EQ(host.secondary_activate(), "");
    EXPECT_EQ(host.context_menu(), "");
    // Gives a wrongly queued show time to happen before visibility is checked.
    h->spin(200ms);
    EXPECT_FALSE(visible());
    EXPECT_EQ(host.activate(), "");
    EXPECT_TRUE(h->wait_until([&] { return visible(); }));
    // Activation only shows the window; it sends no tray event to the page.
    EXPECT_EQ(h->eval("trays.length"), 0);
}

TEST_F(TrayGui, OnlyALeftClickShowsTheWindow) {
    struct Case {
        const char* name;
        Event::Kind kind;
        Event::Button button;
        Event::ButtonState state;
        bool shows;
    } cases[] = {
        {"left pressed", Event::Kind::click, Event::Button::left, Event::ButtonState::down, true},
        {"left released", Event::Kind::click, Event::Button::left, Event::ButtonState::up, true},
        {"right", Event::Kind::click, Event::Button::right, Event::ButtonState::up, false},
        {"middle", Event::Kind::click, Event::Button::middle, Event::ButtonState::down, false},
        {"double left", Event::Kind::double_click, Event::Button::left, Event::ButtonState::down, false},
        {"enter", Event::Kind::enter, Event::Button::left, Event::ButtonState::up, false},
        {"move", Event::Kind::move, Event::Button::left, Event::ButtonState::up, false},
        {"leave", Event::Kind::leave, Event::Button::left, Event::ButtonState::up, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a hidden window, so a show left over from the case before cannot
        // pass for this one.
        hide();
        Event e;
        e.kind = c.kind;
        e.button = c.button;
        e.state = c.state;
        // The handler is called directly with a built event, without going through any tray host.
        app::on_tray_icon(tray(), e);
        h->spin(100ms);
        EXPECT_EQ(visible(), c.shows);
    }
}

TEST_F(TrayGui, MenuIdsAreComparedExactly) {
    // Ids that differ in case, spacing, a trailing newline or a suffix, the empty id and the event
    // name itself must each do nothing.
    for (const char* id : {"Open", " open", "open ", "", "QUIT", "quit\n", "connect2", "tray"}) {
        SCOPED_TRACE(id);
        hide();
        app::on_tray_menu(h->handle(), shell::TrayMenuEvent{id});
        h->spin(100ms);
        EXPECT_FALSE(visible());
    }
    EXPECT_EQ(h->eval("trays.length"), 0);
    // The exact id then shows the window, which proves the handler was reachable all along.
    app::on_tray_menu(h->handle(), shell::TrayMenuEvent{"open"});
    EXPECT_TRUE(h->wait_until([&] { return visible(); }));
}

// Legacy XEmbed trays get the GtkStatusIcon while no watcher is on the bus.
TEST_F(TrayGui, StatusIconStandsInWhileNoWatcherIsThere) {
    EXPECT_TRUE(h->wait_until([&] { return tray().fallback_visible(); }));
    EXPECT_FALSE(tray().registered_with_watcher());
    support::TrayHost host(waiter());
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration());
    EXPECT_TRUE(h->wait_until([&] { return tray().registered_with_watcher() && !tray().fallback_visible(); }));
    host.vanish();
    EXPECT_TRUE(h->wait_until([&] { return tray().fallback_visible() && !tray().registered_with_watcher(); }));
}

// On a legacy tray, clicks on the stand-in reach the same handlers.
TEST_F(TrayGui, StatusIconOnAnXEmbedTrayTakesClicksAndItsMenu) {
    support::XEmbedTray legacy;
    // Waits until one icon is docked on the legacy tray, then hides the window so that a later
    // show can be seen.
    ASSERT_TRUE(legacy.wait_for_icons(1, waiter()));
    hide();
    // A popup menu of this process is up: the icon's right click has been handled.
    auto menu_shown = [] {
        bool shown = false;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
            shown = shown || (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data)));
        }
        g_list_free(tops);
        return shown;
    };
    // Buttons use the X numbering: 2 is the middle button, 3 the right and 1 the left.
    legacy.click(0, 2);
    legacy.click(0, 3);  // the menu, without showing the window
    // The menu is up, so the middle click before it has been handled too.
    ASSERT_TRUE(h->wait_until(menu_shown)) << "a right click did not open the menu";
    EXPECT_FALSE(visible()) << "a middle click shows nothing";
    // Home selects the first menu item and Down the second, which the test expects to send
    // connect.
    legacy.press_keys({"Home", "Down", "Return"});
    ASSERT_TRUE(h->wait_until([&] { return h->eval("trays.length") == 1; }));
    EXPECT_EQ(h->eval("trays[0]"), "connect");
    EXPECT_FALSE(visible()) << "the menu showed the window";

    legacy.click(0, 1);
    EXPECT_TRUE(h->wait_until([&] { return visible(); })) << "a left click did not show the window";
}

TEST_F(TrayGui, TrayEventsForAWindowThatIsGoneDoNothing) {
    support::TrayHost host(waiter());
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration());
    // The window is destroyed directly. Once the handle no longer finds it, activation and the
    // menu item found by that label must not bring it back, and the host leaving afterwards must
    // pass quietly.
    gtk_widget_destroy(GTK_WIDGET(h->gtk_window()));
    ASSERT_TRUE(h->wait_until([&] { return h->handle().window("main") == nullptr; }));
    EXPECT_EQ(host.activate(), "");
    EXPECT_GT(host.click_menu("Открыть"), 0);
    h->spin(200ms);
    EXPECT_EQ(h->handle().window("main"), nullptr);
    host.vanish();  // and the host goes too
    h->spin(200ms);
}

}  // namespace
