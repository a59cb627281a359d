#pragma once
// The program under Xvfb for page tests: setup_app and dispatch_command in the real shell
// over the real page table, the fake cabinet (vm_base points at it), a private desktop for
// the system proxy, and the stand-in core found where the program looks ($APPDIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/tray_host.hpp"
#include "support/temp_dir.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace page_rig {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::filesystem::path app_log() {
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "app.log";
}

inline std::string js_text(const std::string& text) { return json(text).dump(); }

class PageFlow : public ::testing::Test {
protected:
    PageFlow() {
        // The program finds its core under $APPDIR/usr/lib/velmora-vpn/core.
        core_dir_ = appdir_ / "usr" / "lib" / "velmora-vpn" / "core";
        std::filesystem::create_directories(core_dir_);
        std::filesystem::create_symlink(support::support_file("xray"), core_dir_ / "xray");
        setenv("APPDIR", appdir_.path().c_str(), 1);
        cabinet.add_account("user@example.test", "secret1");
        std::error_code ec;
        log_start_ = std::filesystem::file_size(app_log(), ec);
        if (ec) log_start_ = 0;
    }
    ~PageFlow() override {
        h.reset();
        unsetenv("APPDIR");
    }

    // Starts the program on fresh web-view storage holding these local-storage keys (vm_base
    // always points at the fake cabinet) and waits until start-up has settled. The first load
    // finds nothing stored and sends nothing; the keys go in, and the page loads again.
    void start(json storage = json::object()) {
        h.reset();
        web_data_ = std::make_unique<support::TempDir>("velmora-webdata");
        launch();
        storage["vm_base"] = cabinet.base();
        for (auto& [key, value] : storage.items())
            js("localStorage.setItem(" + js_text(key) + ", " + js_text(value.get<std::string>()) + "); 0");
        js("location.reload(); 0");
        h->wait_for_load();
        settle();
    }
    // The same program started again on the same web-view storage.
    void restart() {
        h.reset();
        launch();
        settle();
    }
    void launch() {
        harness::Options o;
        o.setup = app::setup_app;
        o.handler = app::dispatch_command;
        o.data_dir = web_data_->path();
        h = std::make_unique<harness::Harness>(assets::ui_assets(), std::move(o));
        if (tray_host_) ASSERT_TRUE(tray_host_->wait_for_registration(++tray_items_));
    }
    // Plays the desktop's tray panel from now on: the program's tray item registers with it
    // at every start, and tray() clicks its menu.
    void with_tray_panel() {
        tray_host_ = std::make_unique<support::TrayHost>(
            [this](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
                return h ? h->wait_until(pred, timeout) : pred();
            });
        ASSERT_TRUE(tray_host_->appear());
    }
    // Start-up is over when the server line no longer says that it is loading (or the login
    // screen stands).
    void settle() {
        ASSERT_TRUE(h->wait_until(
            [&] { return !shown("home") || text("#serverName") != "Загружаю подписку…"; }, 20s));
        h->spin(200ms);
    }

    json js(const std::string& expression) { return h->eval(expression); }
    std::string text(const std::string& selector) {
        return js("document.querySelector(" + js_text(selector) + ").textContent").get<std::string>();
    }
    bool shown(const std::string& id) {
        return js("!document.getElementById(" + js_text(id) + ").classList.contains('hidden')").get<bool>();
    }
    json stored(const std::string& key) { return js("localStorage.getItem(" + js_text(key) + ")"); }
    // A real pointer click, once the sheets have stopped moving, returning when the element
    // itself saw it; a click that a busy machine delivered elsewhere (the page still laying
    // out) is tried again.
    void click(const std::string& selector) {
        const std::string element = "document.querySelector(" + js_text(selector) + ")";
        js("if (!window.clicksSeen) { window.clicksSeen = 0; document.addEventListener('click',"
           " (e) => { ++window.clicksSeen; window.lastClicked = e.target; }, true); } 0");
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(h->wait_until([&] { return js("document.getAnimations().length").get<int>() == 0; }));
            int before = js("window.clicksSeen").get<int>();
            js(element + ".scrollIntoView({block: 'center'}); 0");
            h->click(selector);
            ASSERT_TRUE(h->wait_until([&] { return js("window.clicksSeen").get<int>() > before; }))
                << "the click on " << selector << " did not arrive";
            if (js(element + ".contains(window.lastClicked)").get<bool>()) return;
        }
        FAIL() << "the clicks meant for " << selector << " landed elsewhere";
    }
    bool wait_text(const std::string& selector, const std::string& want, std::chrono::milliseconds t = 20s) {
        bool ok = h->wait_until([&] { return text(selector) == want; }, t);
        if (!ok) ADD_FAILURE() << selector << " reads «" << text(selector) << "», not «" << want << "»";
        return ok;
    }
    // A click on the tray menu's item "connect" or "disconnect", as the panel sends it.
    void tray(const std::string& item) {
        ASSERT_TRUE(tray_host_) << "with_tray_panel() first";
        ASSERT_GT(tray_host_->click_menu(item == "connect" ? "Подключиться" : "Отключиться"), 0);
    }
    // Lines the program wrote to app.log since this test began.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::ifstream in(app_log());
        in.seekg(static_cast<std::streamoff>(log_start_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int log_count(const std::string& start) {
        int n = 0;
        for (const auto& l : log_lines()) n += l.rfind(start, 0) == 0;
        return n;
    }
    std::vector<std::string> cabinet_paths() {
        std::vector<std::string> out;
        for (const auto& r : cabinet.cabinet_requests()) out.push_back(r.method + " " + r.target.substr(4));
        return out;
    }

    json signed_in() {
        auto tokens = cabinet.sign_in("user@example.test");
        return {{"vm_access", tokens.access}, {"vm_refresh", tokens.refresh}, {"vm_expires", "0"}};
    }
    // Two servers nobody answers at: enough for lists.
    std::string list_of_two(const std::string& name) {
        return cabinet.serve_subscription(name, support::subscription_body({
            support::server_config("Амстердам", "s1.example.net", "ws", "tls"),
            support::server_config("Франкфурт", "s2.example.net", "tcp", "none")}));
    }
    void own_subscriptions(const std::vector<json>& subs) {
        cabinet.scenario([&](support::CabinetScenario& s) { s.subscriptions = subs; });
    }

    support::DesktopSandbox desk;
    support::TempDir appdir_{"velmora-appdir"};
    std::unique_ptr<support::TempDir> web_data_;
    std::filesystem::path core_dir_;
    support::FakeCabinet cabinet;
    std::unique_ptr<harness::Harness> h;
    std::unique_ptr<support::TrayHost> tray_host_;
    int tray_items_ = 0;
    std::uintmax_t log_start_ = 0;
};

}  // namespace page_rig
