// The program's window destroyed by another client (xdotool windowclose) while the program
// runs: the window built again shows a page that knows the engine's connection, the tray's
// items reach that page, and the views that went leave nothing behind in the program.
#include <dirent.h>
#include <unistd.h>

#include "page_rig.hpp"

#include "engine/process.hpp"
#include "support/loopback.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;

// The descriptors of this process whose link reads like `prefix`...: the shared memory
// WebKit's views keep with their web processes is "/memfd:WebKitSharedMemory (deleted)".
int descriptors_named(const std::string& prefix) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<std::size_t>(len)).rfind(prefix, 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

class RebuiltWindow : public page_rig::PageFlow {
protected:
    shell::Window* main_window() { return h->handle().window("main"); }

    // Another client destroys the window's X window; back once the shell has built the
    // window again (hidden, as a lost window comes back). Between the two the program has
    // no main window at all.
    void destroy_from_outside() {
        shell::Window* w = main_window();
        ASSERT_TRUE(w && w->gtk_window());
        ASSERT_TRUE(h->wait_until([&] { return gtk_widget_get_realized(GTK_WIDGET(w->gtk_window())); }));
        const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
        ASSERT_TRUE(engine::run_ok("xdotool", {"windowclose", std::to_string(xid)}));
        ASSERT_TRUE(h->wait_until([&] { return main_window() == nullptr; })) << "the window was not lost";
        ASSERT_TRUE(h->wait_until([&] { return main_window() != nullptr; })) << "the window was not built again";
    }

    // The rebuilt window's page has drawn and run its start-up, the subscription included.
    void wait_for_page(const std::string& server) {
        ASSERT_TRUE(h->wait_until([&] { return main_window() && main_window()->drawn(); }, 20s));
        ASSERT_TRUE(wait_text("serverName", server));
    }

    // The account with one subscription whose server really carries traffic.
    void start_connectable() {
        std::string link = cabinet.serve_subscription("own", support::subscription_body({
            support::vmess_config(vpn, "Амстердам")}));
        own_subscriptions({support::cabinet_subscription(1, link)});
        start(signed_in());
        wait_text("serverName", "Амстердам");
    }

    std::string proxy_mode() { return desk.gsettings_get("org.gnome.system.proxy", "mode"); }

    support::VmessServer vpn;
};

// The page of the rebuilt window shows the connection and its tray items work: before, it
// showed "Нажмите для подключения" and ignored "Отключиться", so that only a new connect
// could end the old one.
TEST_F(RebuiltWindow, ItsPageKnowsTheConnectionAndTheTrayDisconnects) {
    with_tray_panel();
    ASSERT_FALSE(HasFatalFailure());
    start_connectable();
    tray("connect");
    ASSERT_TRUE(wait_text("stateText", "Подключено · системный прокси"));
    ASSERT_EQ(proxy_mode(), "'manual'");

    destroy_from_outside();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(tray_host_->click_menu("Открыть"), 0) << tray_host_->menu_error();
    wait_for_page("Амстердам");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(wait_text("stateText", "Подключено · системный прокси"));
    EXPECT_TRUE(js("document.body.classList.contains('connected')").get<bool>());
    EXPECT_EQ(proxy_mode(), "'manual'") << "the rebuild touched the connection";

    tray("disconnect");
    EXPECT_TRUE(h->wait_until([&] { return log_count("системный прокси выключен") == 1; }, 20s))
        << ::testing::PrintToString(log_lines());
    EXPECT_TRUE(wait_text("stateText", "Нажмите для подключения"));
    EXPECT_EQ(proxy_mode(), "'none'");
    EXPECT_EQ(log_count("подключение: "), 1) << "the disconnect took a connect again";
}

// Each window that went kept its web view, and with it one more piece of WebKit's shared
// memory: twenty rebuilds left twenty. What the first rebuilds leave settles; ten more add
// nothing.
TEST_F(RebuiltWindow, RebuildsLeaveNoSharedMemoryBehind) {
    start();
    const auto rebuild = [&] {
        destroy_from_outside();
        ASSERT_FALSE(HasFatalFailure());
        main_window()->show();
        ASSERT_TRUE(h->wait_until([&] { return main_window()->drawn(); }, 20s));
        // The login screen of the page that started afresh (the page is loading till then).
        ASSERT_TRUE(h->wait_until([&] {
            return js("!!document.getElementById('auth') && !document.getElementById('auth').classList.contains('hidden')"
                      " && typeof state === 'object'").get<bool>();
        }, 20s));
    };
    const auto settled_count = [&] {
        h->spin(500ms);
        return descriptors_named("/memfd:WebKitSharedMemory");
    };
    for (int i = 0; i < 3; ++i) {
        rebuild();
        ASSERT_FALSE(HasFatalFailure()) << "rebuild " << i + 1;
    }
    const int after_three = settled_count();
    ASSERT_GT(after_three, 0) << "no shared memory is seen: the count would prove nothing";
    for (int i = 3; i < 13; ++i) {
        rebuild();
        ASSERT_FALSE(HasFatalFailure()) << "rebuild " << i + 1;
    }
    EXPECT_LE(settled_count(), after_three) << "after 3 rebuilds " << after_three;
}

}  // namespace
