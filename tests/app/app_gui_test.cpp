// setup_app and dispatch_command inside the real shell, driven from the page.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "gui_page_assets.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/x11_probe.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/shell/harness.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using app_test::app_log;
using app_test::program;

// Building the harness runs setup_app before any command is served, so app.log already holds the
// banner, which must open the log. The status answer must carry exactly the keys state, mode and
// can_elevate, in that order as the page sees them.
TEST(AppGui, SetupWritesTheBannerAndCommandsAnswer) {
    harness::Harness h(assets::gui_page_assets(), program());
    std::string log = support::read_file(app_log());
    // Only the start of the log is checked, so lines written after the banner do not break the
    // test.
    EXPECT_TRUE(log.starts_with("--- запуск 1.2.1 ---\nядро ищем в /usr/lib/velmora-vpn/core\n")) << log;

    harness::Outcome st = h.invoke("status");
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(h.call("return Object.keys(await shellBridge.invoke('status')).join(',');"), "state,mode,can_elevate");
    EXPECT_EQ(st.value["state"], "disconnected");
    EXPECT_EQ(st.value["mode"], "proxy");
    // can_elevate is compared with running `which pkexec` here, so the test holds whether or not
    // pkexec is installed on the machine.
    EXPECT_EQ(st.value["can_elevate"], engine::run_ok("which", {"pkexec"}));

    // Command names are matched exactly, so a capitalised name or one with a trailing space is
    // unknown. A missing required key and a value of the wrong type give different messages. An
    // array in place of the args object counts as having no keys.
    struct Case {
        std::string command;
        json args;
        std::string error;
    } rejected[] = {
        {"Status", json::object(), "command Status not found"},
        {"status ", json::object(), "command status  not found"},
        {"connect", {{"index", -1}, {"tun", false}},
         "invalid args `index` for command `connect`: expected a non-negative integer, found a negative integer"},
        {"connect", {{"index", "0"}, {"tun", false}},
         "invalid args `index` for command `connect`: expected a non-negative integer, found a string"},
        {"connect", {{"index", 0}}, "command connect missing required key tun"},
        {"connect", {{"tun", false}}, "command connect missing required key index"},
        {"connect", {{"index", 0}, {"tun", 1}}, "invalid args `tun` for command `connect`: expected a boolean, found an integer"},
        {"load_subscription", {{"url", "http://127.0.0.1:1/"}}, "command load_subscription missing required key hwid"},
        {"http", json::object(), "command http missing required key request"},
        {"open_url", json::object(), "command open_url missing required key url"},
        {"open_url", {{"url", 7}}, "invalid args `url` for command `open_url`: expected a string, found an integer"},
        {"open_url", json::array(), "command open_url missing required key url"},
    };
    // SCOPED_TRACE names the command in any failure, since several cases share a command.
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.command);
        harness::Outcome o = h.invoke(c.command, c.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error);
    }
    // The opener is not waited for, and its failure (no desktop here) is not reported.
    harness::Outcome opened = h.invoke("open_url", {{"url", "not a url"}});
    EXPECT_TRUE(opened.ok) << opened.error;
    EXPECT_TRUE(opened.value.is_null());
}

// What the page hands to open_url reaches the desktop's opener only when it is a web or a
// Telegram address; everything else is answered null without starting anything.
TEST(AppGui, OpenUrlStartsTheOpenerOnlyForWebAndTelegramAddresses) {
    // The sandbox and the recorder are set up before the harness, so the program starts with the
    // recorder's xdg-open as the one it finds.
    support::DesktopSandbox desk;
    desk.restrict_path({});
    support::OpenerRecorder opener;  // the only xdg-open on PATH
    harness::Harness h(assets::gui_page_assets(), program());

    // Accepted are http and https with a non-empty host (mixed case, userinfo, bracketed IPv6 and
    // non-ASCII paths included) and tg: with anything after the colon. Refused are other schemes,
    // strings an opener could read as options, bare paths and hosts, https without // or without a
    // host, and a non-numeric port. A backslash, any whitespace (a leading space or a trailing
    // newline included) and the empty string are refused too.
    struct Case {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://velmora.example", true},
        {"https://t.me/velmora_bot?start=login_abc", true},
        {"http://127.0.0.1:8080/cabinet.html#ref", true},
        {"HTTPS://Example.COM/путь?q=1", true},
        {"https://user@example.com/", true},
        {"https://[::1]:443/", true},
        {"tg://resolve?domain=velmora_bot&start=ref_42", true},
        {"tg:resolve", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-h", false},
        {"--version", false},
        {"/etc/passwd", false},
        {"example.com", false},
        {"https:example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://user@/", false},
        {"https://a:b/", false},
        {"https://a\\@b/", false},
        {"https://a b/", false},
        {"https://a/\tb", false},
        {" https://a/", false},
        {"https://a/\n", false},
        {"tg:", false},
        {"mailto:a@example.com", false},
        {"velmoravpn://guest/abc", false},
        {"", false},
    };
    // A multiset, because openers run in the background and their records arrive in no fixed
    // order. Each record is the line "1 " followed by the address, as the recorder writes it.
    std::multiset<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        harness::Outcome o = h.invoke("open_url", {{"url", c.url}});
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_TRUE(o.value.is_null());
        if (c.opened) want.insert("1 " + c.url);
    }
    // A lone surrogate from the page arrives as U+FFFD; the address stays an address.
    EXPECT_EQ(h.call("return await shellBridge.invoke('open_url', {url: 'https://a/\\uD800'});"), nullptr);
    want.insert("1 https://a/\uFFFD");
    // So does one under a key that the command does not read.
    EXPECT_EQ(h.call("return (await shellBridge.invoke('status', {unused: '\\uDC00'})).state;"), "disconnected");
    // Read again on every check, because the recorder's list grows as openers finish.
    auto opened = [&] {
        std::vector<std::string> calls = opener.calls();
        return std::multiset<std::string>(calls.begin(), calls.end());
    };
    // ">=" ends the wait as soon as enough records exist. An extra or wrong opener then shows up
    // in the equality below rather than as a timeout.
    ASSERT_TRUE(h.wait_until([&] { return opened().size() >= want.size(); }, 10s)) << opened().size();
    // Every opener is started before its call is answered: once none runs, the record is whole.
    ASSERT_TRUE(opener.wait_idle());
    EXPECT_EQ(opened(), want);
}

// XDG_DATA_HOME is pointed under a regular file, so the log directory cannot be created. The
// program must still serve commands, create nothing under that path and write nothing into the
// file.
TEST(AppGui, NoBannerWhenTheLogDirectoryCannotBeMade) {
    support::TempDir t;
    support::write_file(t / "file", "");
    {
        support::EnvVar data_home("XDG_DATA_HOME", (t / "file" / "data").c_str());
        harness::Harness h(assets::gui_page_assets(), program());
        EXPECT_TRUE(h.invoke("status").ok);  // it runs normally
    }
    EXPECT_FALSE(std::filesystem::exists(t / "file" / "data"));
    EXPECT_EQ(std::filesystem::file_size(t / "file"), 0u);
}

// Gives the X11 id of the shell's main window, which the probe needs to send a close as the window
// manager would.
unsigned long xid_of(harness::Harness& h) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(h.gtk_window())));
}

// Counts close-requested events in window.closes. A payload other than null sets the count to
// -1000, so any such event makes every later comparison fail instead of being counted.
void count_close_requests(harness::Harness& h) {
    h.call("window.closes = 0; await shellBridge.listen('close-requested', e => {"
           " if (e.payload === null) closes++; else closes = -1000; }); return 0;");
}

// Each of three ways of closing must raise exactly one close-requested event and leave the main
// window existing, visible and not iconified. This includes a window hidden before the close,
// which therefore comes back into view.
TEST(AppGui, EveryCloseIsCancelledAndAskedOnce) {
    harness::Harness h(assets::gui_page_assets(), program());
    count_close_requests(h);
    support::X11Probe x;
    struct Close {
        const char* name;
        std::function<void()> request;
    } closes[] = {
        {"the page's own close", [&] { EXPECT_TRUE(h.operation("window:close").ok); }},
        {"the window manager's close", [&] { x.request_close(xid_of(h)); }},
        {"a close of a hidden window", [&] {
             gtk_widget_hide(GTK_WIDGET(h.gtk_window()));
             h.window("main").close();
         }},
    };
    // The count is cumulative, because the one listener keeps counting across all three requests.
    int expected = 0;
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        c.request();
        ++expected;
        EXPECT_TRUE(h.wait_until([&] { return h.eval("closes") == expected; }));
        // wait_until returns at the first match. Spinning a little longer lets a second event for
        // the same request show up in the next check.
        h.spin(200ms);
        EXPECT_EQ(h.eval("closes"), expected);  // once per request
        ASSERT_NE(h.handle().window("main"), nullptr);
        EXPECT_TRUE(h.window_info().visible);
        EXPECT_FALSE(h.window_info().iconified);
    }
}

// quit_app ends the process, so it runs in a child of its own.
TEST(AppGui, QuitAppAnswersNullAndExitsWithZero) {
    // Runs QuitChild in another process with APP_QUIT_CHILD set. Its exit status must be 0, and
    // the child exits with 1 on any failed expectation. The exit line must then close the log.
    EXPECT_EQ(support::run_test_in_child("AppGui.QuitChild", "APP_QUIT_CHILD"), 0);
    std::string log = support::read_file(app_log());
    EXPECT_TRUE(log.ends_with("\n--- выход ---\n")) << log;
}

TEST(AppGui, QuitChild) {
    // Skipped in a normal run, so that quit_app only ends a child made for it.
    if (!std::getenv("APP_QUIT_CHILD")) GTEST_SKIP() << "run by QuitAppAnswersNullAndExitsWithZero";
    harness::Harness h(assets::gui_page_assets(), program());
    EXPECT_FALSE(app::QUITTING);
    harness::Outcome first = h.invoke("quit_app");
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(first.value.is_null());
    EXPECT_TRUE(app::QUITTING);
    // A repeated quit_app is still answered successfully.
    harness::Outcome second = h.invoke("quit_app");
    EXPECT_TRUE(second.ok);
    // The exit is requested asynchronously after the answer, hence the wait.
    ASSERT_TRUE(h.wait_until([&] { return h.app().exit_requested(); }, 10s));
    EXPECT_EQ(h.app().exit_code(), 0);
    // The page keeps being served until the process ends.
    EXPECT_TRUE(h.invoke("status").ok);
    // Closes go through now, without asking the page.
    count_close_requests(h);
    // Once quitting, a close removes the window instead of being cancelled.
    h.window("main").close();
    EXPECT_TRUE(h.wait_until([&] { return h.handle().window("main") == nullptr; }));
    // _exit does not flush stdio buffers, so test output is flushed first. Any failure becomes
    // exit status 1 for the parent.
    std::fflush(nullptr);
    if (::testing::Test::HasFailure()) _exit(1);
}

}  // namespace
