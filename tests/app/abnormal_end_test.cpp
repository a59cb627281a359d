// The real program ended in ways other than its own quit, while it is connected through the
// stand-in core with the desktop's proxy pointed at it: a termination signal, a display that
// goes away, and a window that another client destroys; and its own quit with a connect asked
// right behind it. Whatever happens, the core must not outlive the program and the desktop's
// proxy must not be left pointing at a dead port. And, with the same set-up, what the
// program leaves in its data directory, and a start made while it quits.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/program.hpp"
#include "support/second_instance.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/waiting.hpp"
#include "support/web_storage.hpp"
#include "support/x_server.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::wait_for;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> lines;
    std::istringstream out(engine::run_stdout("xdotool", args).value_or(""));
    for (std::string line; std::getline(out, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The program's windows that are mapped on the test's display.
std::vector<std::string> visible_windows(pid_t pid) {
    return xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
}

class AbnormalEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The program finds its core under $APPDIR/usr/lib/velmora-vpn/core.
        fs::create_directories(core_dir);
        fs::create_symlink(support::support_file("xray"), core_dir / "xray");
        fs::create_directories(data_dir);
        const std::string body = support::subscription_body({support::vmess_config(vpn, "Петля")});
        subscription.get("/sub", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "text/plain");
        });
        subscription.start();
        seed_guest_link(subscription.url("/sub"));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tray.appear());
    }

    // What the program printed (a sanitizer's report, a GTK warning) is the clue to a failure.
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "the program's output:\n" << support::read_file(output);
    }

    // The shared link goes into the web view's storage before the first start, as the page's
    // guest access keeps it: every start then loads that subscription by itself.
    void seed_guest_link(const std::string& link) {
        harness::Options options;
        options.data_dir = data_dir;
        harness::Harness h(assets::ui_assets(), options);
        h.eval("localStorage.setItem('vm_guest_subscription', " + nlohmann::json(link).dump() + "); 0");
        ASSERT_TRUE(h.wait_until([&] { return support::web_storage_holds(data_dir / "webview", link); }, 20s))
            << "the web view did not write the link to its storage";
    }

    // One start, on the test's display or another one, until the tray item has registered.
    void start(const std::string& display = {}, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const int registered = tray.registrations();
        log_mark = support::read_file(data_dir / "app.log").size();
        support::Program::Options o;
        o.env = {{"XDG_DATA_HOME", data_home.path().string()}, {"APPDIR", appdir.path().string()}};
        if (!display.empty()) o.env.emplace_back("DISPLAY", display);
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.output = output;
        program = std::make_unique<support::Program>(VELMORA_PROGRAM, o);
        ASSERT_TRUE(wait_for([&] { return contains(log(), "ядро ищем в "); }, 20s)) << log();
        ASSERT_TRUE(tray.wait_for_registration(registered + 1, 20s));
    }

    // Connected from the tray once the page has its servers: an item that comes before that
    // is ignored by the page, so it is sent again until the engine starts.
    void connect() {
        bool asked = false;
        for (int attempt = 0; attempt < 15 && !asked; ++attempt) {
            tray.click_menu("Подключиться");
            asked = wait_for([&] { return contains(log(), "подключение: сервер «Петля»"); }, 2s);
        }
        ASSERT_TRUE(asked) << log() << tray.menu_error();
        ASSERT_TRUE(wait_for([&] { return contains(log(), "системный прокси включён"); }, 20s)) << log();
        ASSERT_EQ(proxy_mode(), "'manual'");
        ASSERT_EQ(cores().size(), 1u);
    }

    // What every end must leave: the quit line last, no core, the proxy off.
    void expect_cleaned_up() {
        EXPECT_TRUE(log().ends_with("\n--- выход ---\n")) << log();
        EXPECT_TRUE(cores().empty()) << "a core outlived the program";
        EXPECT_EQ(proxy_mode(), "'none'");
    }

    // A menu item's click as the panel sends it, without reading the menu first.
    std::string click_item(int id) {
        return tray.call_menu("Event", "(" + std::to_string(id) + ", 'clicked', <0>, uint32 0)");
    }
    int menu_id(const std::string& label) {
        for (const auto& e : tray.menu())
            if (e.label == label) return e.id;
        return -1;
    }

    std::string log() const { return support::read_file(data_dir / "app.log").substr(log_mark); }
    std::string proxy_mode() const { return desk.gsettings_get("org.gnome.system.proxy", "mode"); }
    // The core's command line names its configuration file in the data directory.
    std::vector<pid_t> cores() const { return support::processes_mentioning((data_dir / "xray-config.json").string()); }

    support::DesktopSandbox desk;  // GNOME's settings in a private keyfile
    support::TempDir appdir{"velmora-appdir"};
    fs::path core_dir = appdir / "usr" / "lib" / "velmora-vpn" / "core";
    support::TempDir data_home{"velmora-data"};
    fs::path data_dir = data_home / "ru.qelvar.vpn";
    fs::path output = data_home / "output.txt";
    support::VmessServer vpn;
    support::HttpServer subscription;
    support::TrayHost tray;
    std::unique_ptr<support::Program> program;
    std::size_t log_mark = 0;
    int probes = 0;
};

TEST_F(AbnormalEnd, TerminationSignalsRunTheOrderlyQuit) {
    struct Case {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_FALSE(HasFatalFailure());
        connect();
        ASSERT_FALSE(HasFatalFailure());
        ::kill(program->pid(), c.signal);
        EXPECT_EQ(program->wait(40s), std::optional<int>(0));
        expect_cleaned_up();
        const std::string run = log();
        EXPECT_LT(run.find("системный прокси выключен"), run.find("--- выход ---")) << run;
    }
}

// GDK ends a program whose X connection breaks; the program first takes down what it set up.
TEST_F(AbnormalEnd, ALostDisplayStopsTheEngineFirst) {
    struct Case {
        const char* name;
        bool own_display;  // on a display of its own that is then killed; else its client is
    } cases[] = {{"the X server is killed", true}, {"xdotool windowkill", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<support::XServer> x;
        if (c.own_display) {
            x.emplace();
            ASSERT_TRUE(x->running()) << x->message();
        }
        start(c.own_display ? x->display() : "");
        ASSERT_FALSE(HasFatalFailure());
        connect();
        ASSERT_FALSE(HasFatalFailure());
        if (c.own_display) {
            x->kill();
        } else {
            std::vector<std::string> windows;
            ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program->pid())).empty(); }, 20s));
            xdotool({"windowkill", windows.front()});
        }
        std::optional<int> code = program->wait(40s);
        ASSERT_TRUE(code.has_value()) << "the program did not end with its display";
        EXPECT_EQ(*code, 1) << "the end of a lost display is not a quit that was asked for";
        expect_cleaned_up();
    }
}

// Another client destroys the window without asking it to close. The tray brings back a
// window whose page works: it loads the subscription again and connects.
TEST_F(AbnormalEnd, AWindowDestroyedFromOutsideComesBackOnOpen) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> windows;
    ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program->pid())).empty(); }, 20s));
    ASSERT_TRUE(wait_for([&] { return !subscription.requests().empty(); }, 20s)) << "the first page did not load";
    const std::size_t loads = subscription.requests().size();

    xdotool({"windowclose", windows.front()});
    ASSERT_TRUE(wait_for([&] { return visible_windows(program->pid()).empty(); }, 10s));
    ASSERT_TRUE(program->running()) << support::read_file(output);
    EXPECT_GT(tray.click_menu("Открыть"), 0) << tray.menu_error() << (program->running() ? "" : ", the program ended");
    EXPECT_TRUE(wait_for([&] { return !visible_windows(program->pid()).empty(); }, 20s)) << "no window came back";
    EXPECT_TRUE(wait_for([&] { return subscription.requests().size() > loads; }, 20s)) << "the page was not loaded";
    connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(program->running());

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(40s), std::optional<int>(0));
    expect_cleaned_up();
    const std::string out = support::read_file(output);
    EXPECT_FALSE(contains(out, "CRITICAL")) << out;
}

// "Выход", then "Подключиться" at once: the page still asks for the connect, and the engine
// must not start it, so the desktop's proxy is never switched on while the program winds
// down (it was, for a second or more). The quit's clean-up is held up a moment (a slow `ip`),
// so that the connect surely comes while the quit is under way; every change of the proxy's
// mode is recorded by a monitor of the settings.
TEST_F(AbnormalEnd, AConnectAskedAfterTheQuitBeganDoesNotStart) {
    desk.add_script("ip", "sleep 1\nexec '" + desk.original("ip").string() + "' \"$@\"\n");
    start({}, {{"PATH", desk.bin_dir().string() + ":" + std::getenv("PATH")}});
    ASSERT_FALSE(HasFatalFailure());
    connect();  // the page has its servers
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(tray.click_menu("Отключиться"), 0);
    ASSERT_TRUE(wait_for([&] { return contains(log(), "системный прокси выключен"); }, 20s)) << log();
    ASSERT_EQ(proxy_mode(), "'none'");
    const int quit = menu_id("Выход"), connect_item = menu_id("Подключиться");
    ASSERT_GT(quit, 0);
    ASSERT_GT(connect_item, 0);

    const fs::path changes = data_home / "proxy-changes.txt";
    support::Program monitor(desk.real_gsettings(), {.args = {"monitor", "org.gnome.system.proxy"}, .output = changes});
    // The monitor is watching once it reports a change of the test's own.
    ASSERT_TRUE(wait_for([&] {
        desk.gsettings_set("org.gnome.system.proxy", "autoconfig-url", "'http://127.0.0.1/probe-" +
                                                                         std::to_string(++probes) + "'");
        return contains(support::read_file(changes), "probe-");
    }, 20s)) << support::read_file(changes);
    const std::size_t mark = log().size();

    EXPECT_EQ(click_item(quit), "");
    EXPECT_EQ(click_item(connect_item), "");
    EXPECT_EQ(program->wait(40s), std::optional<int>(0));
    const std::string run = log().substr(mark);
    ASSERT_TRUE(contains(run, "подключение: сервер") || contains(run, "отказ: программа закрывается"))
        << "the connect did not reach the engine before the end:\n" << run;
    EXPECT_FALSE(contains(run, "подключение: сервер")) << run;
    EXPECT_FALSE(contains(run, "системный прокси включён")) << run;
    monitor.terminate();
    EXPECT_FALSE(contains(support::read_file(changes), "'manual'")) << support::read_file(changes);
    expect_cleaned_up();
}

}  // namespace

namespace {

// What the program keeps in its data directory is the person's alone, also what an earlier
// version left readable by everyone: the directory and the web view's storage under it (the
// page's tokens) 0700, every directory in them too, and every file 0600: app.log, the core's
// configuration (the server's credentials) and its log (every address the person opens),
// the bridge's log, the proxy's record, the instance lock.
TEST_F(AbnormalEnd, TheDataDirectoryIsThePersonsAlone) {
    for (const char* name : {"xray.log", "tun2socks.log", "xray-config.json", "instance.lock", "app.log"})
        support::write_file(data_dir / name, "");
    // As an earlier version left it, the web view's storage that SetUp filled included.
    fs::permissions(data_dir, fs::perms(0755));
    const std::vector<fs::path> before = support::paths_under(data_dir);
    for (const auto& path : before) fs::permissions(path, fs::is_directory(path) ? fs::perms(0755) : fs::perms(0644));
    ASSERT_TRUE(fs::exists(data_dir / "webview" / "localstorage")) << "the web view kept no local storage";

    start();
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(support::mode_of(data_dir), "700");
    for (const char* dir : {"webview", "webview/localstorage", "webview/storage", "cache", "cache/webview"})
        EXPECT_EQ(support::mode_of(data_dir / dir), "700") << dir;
    for (const char* file : {"app.log", "xray.log", "xray-config.json", "system-proxy", "instance.lock"})
        EXPECT_EQ(support::mode_of(data_dir / file), "600") << file;
    for (const auto& path : before) {
        if (!fs::exists(path)) continue;  // the web view's own files come and go
        EXPECT_EQ(support::mode_of(path), fs::is_directory(path) ? "700" : "600") << path;
    }

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(40s), std::optional<int>(0));
    expect_cleaned_up();
}

// A start made while the program quits, with its switch-off held up as a password prompt or a
// desktop that does not answer holds it: the start waits for the quitting instance to end
// and then runs as the first instance, with its window, its tray item and the single-instance
// name, instead of handing over to an instance on its way out and leaving none running.
TEST_F(AbnormalEnd, AStartDuringTheQuitRunsOnceTheQuitHasEnded) {
    desk.count_writes();
    const std::pair<std::string, std::string> path{"PATH", desk.bin_dir().string() + ":" + std::getenv("PATH")};
    start({}, {path});
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    desk.hold_writes();
    ASSERT_GT(tray.click_menu("Выход"), 0) << tray.menu_error();
    ASSERT_TRUE(wait_for([&] { return desk.writes_waiting(); }, 20s)) << "the quit's switch-off did not come";
    const int registered = tray.registrations();

    support::Program::Options o;
    o.env = {{"XDG_DATA_HOME", data_home.path().string()}, {"APPDIR", appdir.path().string()}, path};
    o.output = data_home / "second-output.txt";
    support::Program second(VELMORA_PROGRAM, o);
    EXPECT_EQ(second.wait(support::scaled(3s)), std::nullopt) << "the start ended while the other one quit";
    desk.release_writes();
    EXPECT_EQ(program->wait(support::scaled(40s)), std::optional<int>(0));

    EXPECT_TRUE(tray.wait_for_registration(registered + 1, 30s)) << "no tray item came back";
    EXPECT_TRUE(wait_for([&] { return !visible_windows(second.pid()).empty(); }, 20s)) << "no window came back";
    EXPECT_TRUE(support::single_instance_owned());
    EXPECT_TRUE(second.running()) << support::read_file(o.output);
    const std::string run = log();
    EXPECT_LT(run.find("--- выход ---"), run.rfind("--- запуск 1.2.1 ---")) << run;
    EXPECT_EQ(proxy_mode(), "'none'");

    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait(support::scaled(40s)), std::optional<int>(0));
}

}  // namespace
