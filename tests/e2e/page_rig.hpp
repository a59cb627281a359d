#pragma once
// The program under Xvfb for page tests: the page driver (support::ProgramPage) over the fake
// cabinet (vm_base points at it), a private desktop for the system proxy, the stand-in core
// found where the program looks ($APPDIR), and the desktop's tray panel when a test asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/fake_cabinet.hpp"
#include "support/program_page.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace page_rig {

using nlohmann::json;
using namespace std::chrono_literals;
using support::js_text;

inline std::filesystem::path app_log() {
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "app.log";
}

class PageFlow : public ::testing::Test {
protected:
    PageFlow() {
        // The program finds its core under $APPDIR/usr/lib/velmora-vpn/core.
        core_dir_ = appdir_ / "usr" / "lib" / "velmora-vpn" / "core";
        std::filesystem::create_directories(core_dir_);
        std::filesystem::create_symlink(support::support_file("xray"), core_dir_ / "xray");
        cabinet.add_account("user@example.test", "secret1");
        std::error_code ec;
        log_start_ = std::filesystem::file_size(app_log(), ec);
        if (ec) log_start_ = 0;
    }
    ~PageFlow() override { stop(); }

    // Starts the program on fresh web-view storage holding these local-storage keys (vm_base
    // always points at the fake cabinet) and waits until start-up has settled. The first load
    // finds nothing stored and sends nothing; the keys go in, and the page loads again.
    void start(json storage = json::object()) {
        stop();
        web_data_ = std::make_unique<support::TempDir>("velmora-webdata");
        storage["vm_base"] = cabinet.base();
        std::map<std::string, std::string> keys;
        for (auto& [key, value] : storage.items()) keys[key] = value.get<std::string>();
        launch(std::move(keys));
        settle();
    }
    // The same program started again on the same web-view storage.
    void restart() {
        stop();
        launch({});
        settle();
    }
    void launch(std::map<std::string, std::string> storage) {
        page = std::make_unique<support::ProgramPage>(
            support::ProgramPage::Start{.storage = std::move(storage), .data_dir = web_data_->path()});
        h = &page->h();
        if (tray_host_) {
            ASSERT_TRUE(tray_host_->wait_for_registration(++tray_items_));
        }
    }
    void stop() {
        h = nullptr;
        page.reset();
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
            [&] { return !shown("home") || text("serverName") != "Загружаю подписку…"; }, 20s));
        h->spin(200ms);
    }

    json js(const std::string& expression) { return page->js(expression); }
    std::string text(const std::string& id) { return page->text(id); }
    bool shown(const std::string& id) { return page->shown(id); }
    json stored(const std::string& key) { return page->stored(key); }
    void click(const std::string& selector) { page->click(selector); }
    bool wait_text(const std::string& id, const std::string& want, std::chrono::milliseconds t = 20s) {
        return page->wait_text(id, want, t);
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
    support::EnvVar appdir_var_{"APPDIR", appdir_.path().c_str()};
    std::unique_ptr<support::TempDir> web_data_;
    std::filesystem::path core_dir_;
    support::FakeCabinet cabinet;
    std::unique_ptr<support::ProgramPage> page;
    harness::Harness* h = nullptr;  // the page's harness while it runs
    std::unique_ptr<support::TrayHost> tray_host_;
    int tray_items_ = 0;
    std::uintmax_t log_start_ = 0;
};

}  // namespace page_rig
