// The exit dialog and the Escape key in the program (its set-up hook, its commands and its
// page) under Xvfb: every close of the window asks, and the dialog's buttons do what they say.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/tray_host.hpp"
#include "support/x11_probe.hpp"
#include "tests/ui_gui/program_page.hpp"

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

class ExitDialog : public ::testing::Test {
protected:
    json js(const std::string& expression) { return page.js(expression); }
    bool shown(const std::string& id) { return page.shown(id); }
    bool wait_shown(const std::string& id, bool want = true) { return page.wait_shown(id, want); }
    void click(const std::string& selector) { page.click(selector); }
    // Once the overlays stand still, so the pointer lands where the layout says.
    void settle() {
        ASSERT_TRUE(h->wait_until([&] { return js("document.getAnimations().length").get<int>() == 0; }));
    }
    unsigned long xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(h->gtk_window()))); }
    void wm_close() {
        x.request_close(xid());
        ASSERT_TRUE(wait_shown("exitAsk")) << "no exit dialog after a close";
    }

    page_test::ProgramPage page;
    harness::Harness* h = &page.h();
    support::X11Probe x;
};

TEST_F(ExitDialog, AWindowManagerCloseAsksWithTheHintOfThatMoment) {
    EXPECT_EQ(js("document.getElementById('exitHint').textContent"), "");
    struct Case {
        bool connected;
        const char* hint;
    } cases[] = {{false, kHintIdle}, {true, kHintConnected}, {false, kHintIdle}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connected);
        js(std::string("state.connected = ") + (c.connected ? "true" : "false"));
        wm_close();
        EXPECT_EQ(js("document.getElementById('exitHint').textContent"), c.hint);
        EXPECT_EQ(js("document.activeElement && document.activeElement.id"), "exitHide");
        EXPECT_TRUE(h->window_info().visible);
        EXPECT_FALSE(h->window_info().iconified);
        click("#exitCancel");
        EXPECT_TRUE(wait_shown("exitAsk", false));
    }
}

TEST_F(ExitDialog, TheCloseButtonAsksAndTheOverlayClosesTheDialog) {
    click("#close");
    ASSERT_TRUE(wait_shown("exitAsk"));
    settle();
    // Beside the card, on the dimmed overlay.
    h->click_at(8, 400);
    EXPECT_TRUE(wait_shown("exitAsk", false));
    // A click on the card itself leaves it.
    wm_close();
    settle();
    h->click("#exitHint");
    h->spin(200ms);
    EXPECT_TRUE(shown("exitAsk"));
}

TEST_F(ExitDialog, EscapeClosesTheExitDialogFirstThenThePicker) {
    js("openPicker('Выберите тариф', [PickerItem('a', 'b')], null, '')");
    ASSERT_TRUE(wait_shown("pickSheet"));
    wm_close();
    settle();
    h->press_key("Escape");
    ASSERT_TRUE(wait_shown("exitAsk", false));
    EXPECT_TRUE(shown("pickSheet"));
    h->press_key("Escape");
    EXPECT_TRUE(wait_shown("pickSheet", false));
    // The update prompt is closed by its own button only.
    js("showUpdateOffer(updateOffer({version: '9.0.0', can_install: false, command: null, failed: false}, ''))");
    ASSERT_TRUE(wait_shown("updateAsk"));
    h->press_key("Escape");
    h->spin(200ms);
    EXPECT_TRUE(shown("updateAsk"));
}

TEST_F(ExitDialog, HideToTrayHidesTheWindowUntilTheTrayShowsIt) {
    support::TrayHost host([&](auto pred, auto timeout) { return h->wait_until(pred, timeout); });
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(host.wait_for_registration());
    wm_close();
    click("#exitHide");
    EXPECT_TRUE(wait_shown("exitAsk", false));
    EXPECT_TRUE(h->wait_until([&] { return !h->window_info().visible; }));
    ASSERT_NE(h->handle().window("main"), nullptr);
    EXPECT_EQ(host.activate(), "");
    EXPECT_TRUE(h->wait_until([&] { return h->window_info().visible; }));
    EXPECT_FALSE(h->window_info().iconified);
    EXPECT_FALSE(shown("exitAsk"));
}

// Quitting ends the process, so it runs in a child of its own.
TEST(ExitDialogQuit, QuitFullyEndsTheProgramWithZero) {
    EXPECT_EQ(support::run_test_in_child("ExitDialog.QuitChild", "EXIT_DIALOG_CHILD"), 0);
    auto log = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "app.log";
    EXPECT_TRUE(support::read_file(log).ends_with("\n--- выход ---\n"));
}

TEST_F(ExitDialog, QuitChild) {
    if (!std::getenv("EXIT_DIALOG_CHILD")) GTEST_SKIP() << "run by QuitFullyEndsTheProgramWithZero";
    wm_close();
    click("#exitQuit");
    EXPECT_TRUE(h->wait_until([&] {
        return js("['exitQuit', 'exitHide', 'exitCancel'].every(id => document.getElementById(id).disabled)")
            .get<bool>();
    }));
    EXPECT_EQ(js("document.getElementById('exitHint').textContent"), "Отключаюсь и закрываю процессы…");
    ASSERT_TRUE(h->wait_until([&] { return h->app().exit_requested(); }, 20s));
    // The engine is stopped by then; the page is still served until the process ends.
    harness::Outcome status = h->invoke("status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.value["state"], "disconnected");
    // Still closable while the program winds down, the buttons staying disabled.
    h->press_key("Escape");
    EXPECT_TRUE(wait_shown("exitAsk", false));
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : h->app().exit_code());
}

}  // namespace
