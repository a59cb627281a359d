// The whole way of a user, in the real program started as its own process: the login form
// filled in with real key presses, the account's subscription loaded, a connect from the
// power button, a web request through the system proxy that the program set, a disconnect
// and the quit from the tray. The program sees only what a desktop would give it: a display
// with a window manager, a session bus with a tray host, a GNOME settings store, an install
// directory with the core beside it, and a cabinet, a VPN server and a web site, all on
// loopback.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/fake_cabinet.hpp"
#include "support/loopback.hpp"
#include "support/openbox.hpp"
#include "support/program.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/web_storage.hpp"
#include "support/x11_probe.hpp"
#include "support/waiting.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEmail = "anna@example.test";
constexpr const char* kPassword = "secret-42";
constexpr const char* kServerName = "Тест · Петля";

using support::wait_for;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An installed program as a package lays it out: the executable in usr/bin and the core in
// the resource directory usr/lib/velmora-vpn beside it, where the program looks first. The
// executable is a hard link (or a copy) of the built one, since the program finds its
// resource directory from its own path; the core is the stand-in (v2ray behind a wrapper).
struct Install {
    support::TempDir root{"velmora-install"};
    fs::path exe = root / "usr/bin/velmora-vpn";
    fs::path core_dir = fs::canonical(root.path()) / "usr/lib/velmora-vpn/core";
    fs::path data_home = root / "data";
    fs::path data_dir = data_home / "ru.qelvar.vpn";

    Install() {
        fs::create_directories(exe.parent_path());
        fs::create_directories(core_dir);
        fs::create_directories(data_dir);
        std::error_code ec;
        fs::create_hard_link(VELMORA_PROGRAM, exe, ec);
        if (ec) fs::copy_file(VELMORA_PROGRAM, exe);
        fs::create_symlink(support::support_file("xray"), core_dir / "xray");
    }
    std::string log() const { return support::read_file(data_dir / "app.log"); }
    // The core's command line names its configuration file in the data directory.
    std::vector<pid_t> cores() const { return support::processes_mentioning((data_dir / "xray-config.json").string()); }
};

// Where the page's controls are, in CSS pixels from the window's top left corner.
struct Point {
    int x = 0, y = 0;
};
struct PageLayout {
    Point email, power;
};

// The cabinet's address is chosen by the kernel when the test runs, so it cannot be the
// built-in site address; the page's own rule for another cabinet is the local-storage key
// vm_base, which the page reads and never writes. A person who points a client at another
// cabinet puts it into the web view's storage while the program is not running, and so does
// the test: through WebKit itself, in the program's data directory and under the program's
// own origin (the shell with the real configuration and the real page), before the first
// start. The same page, in a window of the same size, tells where its controls are drawn.
PageLayout seed_storage_and_measure(const fs::path& data_dir, const std::string& cabinet_base) {
    harness::Options options;
    options.data_dir = data_dir;
    harness::Harness h(assets::ui_assets(), options);
    nlohmann::json rects = h.eval(R"((() => {
        localStorage.setItem("vm_base", )" + nlohmann::json(cabinet_base).dump() + R"();
        const centre = (id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        };
        const out = { email: centre("email") };
        document.getElementById("auth").classList.add("hidden");
        document.getElementById("home").classList.remove("hidden");
        out.power = centre("power");
        return out;
    })())");
    auto point = [&](const char* name) { return Point{rects[name][0].get<int>(), rects[name][1].get<int>()}; };
    bool stored = h.wait_until([&] { return support::web_storage_holds(data_dir / "webview", cabinet_base); }, 20s);
    if (!stored) ADD_FAILURE() << "the web view did not write vm_base to its storage";
    return {point("email"), point("power")};
}

std::string xdotool(const std::vector<std::string>& args) {
    return engine::run_stdout("xdotool", args).value_or("");
}

class SignInConnect : public ::testing::Test {
protected:
    void SetUp() override {
        cabinet = std::make_unique<support::FakeCabinet>();
        cabinet->add_account(kEmail, kPassword);
        const std::string url = cabinet->serve_subscription("main", support::vmess_config(vpn, kServerName));
        cabinet->scenario([&](support::CabinetScenario& s) { s.subscriptions = {support::cabinet_subscription(1, url)}; });
        layout = seed_storage_and_measure(install.data_dir, cabinet->base());
        if (HasFailure()) return;
        ASSERT_TRUE(wm.running()) << wm.message();
        ASSERT_TRUE(wm.wait_ready());
        ASSERT_TRUE(tray.appear());
    }

    // One start of the installed program, until its page has started: the page's start-up
    // ends by asking for an update, and the native side logs the answer.
    void start() {
        const int registered = tray.registrations();
        log_mark = install.log().size();
        support::Program::Options o;
        // gui-run's environment sends that update check to a dead loopback proxy and
        // everything on loopback straight to its peer.
        o.env = {{"XDG_DATA_HOME", install.data_home.string()}};
        program = std::make_unique<support::Program>(install.exe, o);
        ASSERT_TRUE(wait_for([&] { return contains(log(), "ядро ищем в "); }, 60s)) << log();
        window = x.wait_window_of(program->pid());
        ASSERT_NE(window, 0u) << "the window was not managed";
        ASSERT_TRUE(x.wait([&] { return x.front(window); })) << "the new window did not get the focus";
        ASSERT_TRUE(tray.wait_for_registration(registered + 1, 20s));
        ASSERT_TRUE(wait_for([&] { return contains(log(), "обновления:"); }, 60s)) << log();
    }

    // The login form, filled in and sent as a person does it; done once the account's
    // subscription has been fetched. From the e-mail to the password with Tab: WebKit hands
    // the web process its key presses one at a time but a click at once, so on a busy machine
    // a click on the password field overtook the end of the e-mail still queued and split the
    // text between the fields. Keys alone stay in the order they were pressed.
    void sign_in() {
        click(layout.email);
        type(kEmail);
        xdotool({"key", "Tab"});
        type(kPassword);
        xdotool({"key", "Return"});
        ASSERT_TRUE(wait_for([&] { return !calls("/sub/main").empty(); }, 60s)) << requested_paths() << log();
    }

    void quit_from_tray() {
        EXPECT_GT(tray.click_menu("Выход"), 0);
        EXPECT_EQ(program->wait(20s), std::optional<int>(0));
        EXPECT_TRUE(log().ends_with("\n--- выход ---\n")) << log();
        EXPECT_TRUE(install.cores().empty()) << "a core outlived the program";
    }

    // app.log since the last start.
    std::string log() const { return install.log().substr(log_mark); }

    void click(Point p) {
        xdotool({"mousemove", "--window", std::to_string(window), std::to_string(p.x), std::to_string(p.y), "click", "1"});
    }
    void type(const std::string& text) { xdotool({"type", "--delay", "20", text}); }

    std::vector<support::RecordedRequest> calls(const std::string& path) const { return cabinet->requests_to(path); }
    std::string proxy(const std::string& schema, const std::string& key) const {
        return desk->gsettings_get(schema, key);
    }
    std::string requested_paths() const {
        std::string out;
        // A body tells whether the keys that were typed arrived as typed.
        for (const auto& r : cabinet->requests()) out += r.method + " " + r.path + " " + r.body + "\n";
        return out;
    }

    // Until the engine logs the line, pressing `press` again while it has not: a press can
    // come before the page is ready for it, and the page then changes nothing the engine
    // sees. Repeating is safe only for presses that the page ignores once they took.
    bool press_until_logged(const std::function<void()>& press, const std::string& line) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            press();
            if (wait_for([&] { return contains(log(), line); }, 2s)) return true;
        }
        return false;
    }

    std::unique_ptr<support::DesktopSandbox> desk = std::make_unique<support::DesktopSandbox>();
    Install install;
    support::VmessServer vpn;
    support::LoopbackHttpServer site;
    std::unique_ptr<support::FakeCabinet> cabinet;
    PageLayout layout;
    support::Openbox wm;
    support::X11Probe x;
    support::TrayHost tray;
    std::unique_ptr<support::Program> program;
    unsigned long window = 0;
    std::size_t log_mark = 0;
};

const std::string kConnecting = std::string("подключение: сервер «") + kServerName + "», режим прокси";

TEST_F(SignInConnect, SignInConnectBrowseDisconnectAndQuit) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(log().starts_with("--- запуск 1.2.1 ---\nядро ищем в " + install.core_dir.string() + "\n")) << log();
    sign_in();
    ASSERT_FALSE(HasFatalFailure());
    auto login = calls("/api/cabinet/auth/email/login");
    ASSERT_EQ(login.size(), 1u) << requested_paths();
    EXPECT_EQ(nlohmann::json::parse(login[0].body), (nlohmann::json{{"email", kEmail}, {"password", kPassword}}));
    EXPECT_FALSE(calls("/api/cabinet/subscriptions").empty());
    EXPECT_FALSE(calls("/sub/main")[0].header("x-hwid").empty());  // the page's device id

    // Connect: the home screen's power button, in the proxy mode the page starts in.
    ASSERT_TRUE(press_until_logged([&] { click(layout.power); }, kConnecting)) << log();
    ASSERT_TRUE(wait_for([&] { return contains(log(), "системный прокси включён"); }, 60s)) << log();
    EXPECT_EQ(proxy("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(proxy("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    const std::string port = proxy("org.gnome.system.proxy.http", "port");
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(install.cores().size(), 1u);

    // A web request as a desktop program makes it: through the proxy that the settings name.
    const std::string page = "http://127.0.0.1:" + std::to_string(site.port()) + "/through-the-vpn";
    auto reply = engine::run_stdout("curl", {"-s", "--max-time", "15", "--noproxy", "", "--proxy",
                                             "http://127.0.0.1:" + port, page});
    EXPECT_EQ(reply, std::optional<std::string>("hello from /through-the-vpn"));
    EXPECT_TRUE(vpn.wait_access_to(site.port(), 5000)) << vpn.access_log();

    // Disconnect from the tray; the page ignores the item until its connect has answered.
    ASSERT_TRUE(press_until_logged([&] { tray.click_menu("Отключиться"); }, "системный прокси выключен")) << log();
    EXPECT_EQ(proxy("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_TRUE(wait_for([&] { return install.cores().empty(); }, 30s)) << "the core still runs after the disconnect";

    quit_from_tray();
}

// The tokens live in the web view's storage: the next start opens the account by itself.
// Connected from the tray and quit while connected, the program leaves the desktop's proxy
// switched off and no core behind.
TEST_F(SignInConnect, NextStartIsSignedInAndAQuitWhileConnectedUndoesTheProxy) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    sign_in();
    ASSERT_FALSE(HasFatalFailure());
    quit_from_tray();
    cabinet->clear_requests();

    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(calls("/sub/main").empty()) << requested_paths();  // loaded before the update check
    EXPECT_TRUE(calls("/api/cabinet/auth/email/login").empty());

    ASSERT_TRUE(press_until_logged([&] { tray.click_menu("Подключиться"); }, kConnecting)) << log();
    ASSERT_TRUE(wait_for([&] { return contains(log(), "системный прокси включён"); }, 60s)) << log();
    EXPECT_EQ(proxy("org.gnome.system.proxy", "mode"), "'manual'");

    quit_from_tray();
    EXPECT_EQ(proxy("org.gnome.system.proxy", "mode"), "'none'");
    const std::string run = log();
    EXPECT_LT(run.find(kConnecting), run.find("системный прокси выключен")) << run;
}

}  // namespace
