// The update prompt in the program under Xvfb, its updater pointed at the HTTPS update server
// on loopback: the offers, "Не сейчас" across a restart and a logout, an install with its
// progress, a failed one, and a periodic check while an install runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/update.hpp"
#include "support/env_var.hpp"
#include "support/fake_cabinet.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/update_server.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using support::ProgramPage;
using support::UpdateServer;

const char* const kSelfInstall = "Приложение скачает и поставит обновление само.";

class UpdatePrompt : public ::testing::Test {
protected:
    void SetUp() override {
        cert_file.emplace("SSL_CERT_FILE", ca->certificate().c_str());
        support::write_file(appimage, "old program");
        chmod(appimage.c_str(), 0755);
        appimage_var.emplace("APPIMAGE", appimage.c_str());
    }
    void TearDown() override {
        appimage_var.reset();
        cert_file.reset();
    }

    // The program's page, its updater asking the test's server; local storage in `data`.
    std::unique_ptr<ProgramPage> start(std::map<std::string, std::string> storage = {},
                                       std::map<std::string, support::ProgramPage::Command> overrides = {}) {
        support::ProgramPage::Start s;
        s.storage = std::move(storage);
        s.overrides = std::move(overrides);
        std::string endpoint = server.endpoint(), pubkey = key->public_key();
        s.adjust = [=](shell::Context& c) { c.updater = shell::UpdaterSettings{{endpoint}, pubkey}; };
        s.data_dir = data.path();
        return std::make_unique<ProgramPage>(std::move(s));
    }
    void offer(const std::string& version, const std::optional<std::string>& notes, support::UpdateFile f = {},
               std::string signature = "") {
        if (f.body.empty()) f.body = "new program " + version;
        if (signature.empty()) signature = key->sign(f.body);
        server.manifest(UpdateServer::release(version, server.file("v" + version, f), signature, notes));
    }
    // The dialog's buttons as "text, enabled" and whether #updateNow is shown.
    std::string buttons(ProgramPage& p) {
        return p.js("(b => [b('updateNow').textContent, !b('updateNow').disabled, !b('updateLater').disabled,"
                    " !b('updateNow').classList.contains('hidden')].join(', '))(id => document.getElementById(id))")
            .get<std::string>();
    }
    bool closed_for(ProgramPage& p, std::chrono::milliseconds d) {
        p.h().spin(d);
        return !p.shown("updateAsk");
    }

    support::TestCa* ca = &support::update_keys().ca;
    support::MinisignKey* key = &support::update_keys().key;
    UpdateServer server{*ca};
    support::TempDir dir{"velmora-appimage"};
    std::filesystem::path appimage = dir / "Velmora.AppImage";
    std::optional<support::EnvVar> cert_file, appimage_var;
    support::TempDir data{"velmora-webdata"};
};

TEST_F(UpdatePrompt, AnOfferWithNotesAndWithout) {
    struct Case {
        std::optional<std::string> notes;
        const char* shown;
    } cases[] = {{"Быстрее <b>и</b> надёжнее", "Быстрее <b>и</b> надёжнее"}, {std::nullopt, kSelfInstall}, {"", kSelfInstall}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        offer("1.3.0", c.notes);
        auto page = start();
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        EXPECT_EQ(page->text("updateTitle"), "Вышла версия 1.3.0");
        EXPECT_EQ(page->text("updateNotes"), c.shown);
        EXPECT_EQ(page->js("document.getElementById('updateNotes').children.length"), 0);
        EXPECT_EQ(buttons(*page), "Обновить, true, true, true");
        EXPECT_FALSE(page->shown("updateBar"));
        EXPECT_FALSE(page->shown("updateProgress"));
    }
}

TEST_F(UpdatePrompt, NoNewerVersionOrAFailedCheckShowsNothing) {
    auto page = start();
    EXPECT_TRUE(page->h().wait_until([&] { return !server.manifest_requests().empty(); }));
    EXPECT_TRUE(closed_for(*page, 500ms));
    server.manifest_text("{\"version\":", 200);
    page->js("checkUpdate(); 0");
    std::size_t asked = server.manifest_requests().size();
    EXPECT_TRUE(page->h().wait_until([&] { return server.manifest_requests().size() > asked; }));
    EXPECT_TRUE(closed_for(*page, 500ms));
}

TEST_F(UpdatePrompt, NotNowHidesThatVersionAcrossARestartAndALogout) {
    support::FakeCabinet cabinet;
    cabinet.add_account("user@example.test", "secret1");
    support::CabinetTokens tokens = cabinet.sign_in("user@example.test");
    offer("1.3.0", "Исправления");
    {
        auto page = start({{"vm_base", cabinet.base()}, {"vm_access", tokens.access}, {"vm_refresh", tokens.refresh}});
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        page->click("#updateLater");
        EXPECT_TRUE(page->wait_shown("updateAsk", false));
        EXPECT_EQ(page->js("localStorage.getItem('vm_update_hidden')"), "1.3.0");
        // A logout starts the page afresh: the dismissed version stays dismissed.
        std::size_t asked = server.manifest_requests().size();
        page->click("#logout");
        page->h().wait_for_load();
        ASSERT_TRUE(page->wait_shown("auth"));
        EXPECT_TRUE(page->h().wait_until([&] { return server.manifest_requests().size() > asked; }));
        EXPECT_TRUE(closed_for(*page, 500ms));
        EXPECT_EQ(page->js("localStorage.getItem('vm_update_hidden')"), "1.3.0");
    }
    {
        auto page = start();  // a restart on the same storage
        EXPECT_TRUE(page->h().wait_until([&] { return !server.manifest_requests().empty(); }));
        EXPECT_TRUE(closed_for(*page, 500ms));
        offer("1.3.1", "Ещё исправления");
        page->js("checkUpdate(); 0");
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        EXPECT_EQ(page->text("updateTitle"), "Вышла версия 1.3.1");
    }
}

// Another install kind than this process's own, asked of the real command for that kind.
support::ProgramPage::Command check_as(app::InstallKind kind) {
    return [kind](shell::AppHandle app, shell::Invocation& call) {
        std::thread([app, kind, call = std::move(call)]() mutable {
            call.resolve(app::check_update(app, kind));
        }).detach();
        return true;
    };
}

TEST_F(UpdatePrompt, APackageInstallationAndASourceBuildHaveNoInstallButton) {
    offer("1.3.0", "Исправления");
    {
        auto page = start({}, {{"check_update", check_as(2)}});
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        EXPECT_EQ(page->js("document.getElementById('updateNotes').innerHTML"),
                  "Приложение установлено пакетом, поэтому обновляет его система:<br><span class=\"mono\">"
                  "sudo apt install ./VelmoraVPN.deb</span>");
        EXPECT_FALSE(page->shown("updateNow"));
    }
    appimage_var.emplace("APPIMAGE", nullptr);  // this test program runs from the build tree: a build from source
    support::TempDir fresh{"velmora-webdata"};
    support::ProgramPage::Start s;
    std::string endpoint = server.endpoint(), pubkey = key->public_key();
    s.adjust = [=](shell::Context& c) { c.updater = shell::UpdaterSettings{{endpoint}, pubkey}; };
    s.data_dir = fresh.path();
    ProgramPage page(std::move(s));
    ASSERT_TRUE(page.wait_shown("updateAsk"));
    EXPECT_EQ(page.text("updateNotes"), "Приложение собрано из исходников.");
    EXPECT_FALSE(page.shown("updateNow"));
    page.click("#updateLater");
    EXPECT_TRUE(page.wait_shown("updateAsk", false));
    EXPECT_EQ(page.js("localStorage.getItem('vm_update_hidden')"), "1.3.0");
}

// A download in slow pieces, signed by another key: the bar and the line move while it
// runs, a periodic check meanwhile leaves the buttons alone, and the failure offers a retry.
// The download waits at its first megabyte until the check has been looked at: on a slow
// machine it could otherwise end first.
TEST_F(UpdatePrompt, AnInstallMovesTheBarAndAFailedOneOffersARetry) {
    support::MinisignKey& stranger = support::update_keys().other;
    support::UpdateFile slow;
    slow.body = std::string(3 * 1048576, 'x');
    slow.piece = 262144;
    slow.pause = 150ms;
    auto during_the_check = std::make_shared<support::Gate>();
    slow.hold = during_the_check;
    slow.hold_at = 1048576;
    offer("1.3.0", "Исправления", slow, stranger.sign(slow.body));
    auto page = start();
    ASSERT_TRUE(page->wait_shown("updateAsk"));
    page->js("window.seen = []; new MutationObserver(() => seen.push(["
             " document.getElementById('updateProgress').textContent,"
             " document.getElementById('updateFill').style.width])).observe(document.getElementById('updateAsk'),"
             " {subtree: true, childList: true, characterData: true, attributes: true}); 0");
    page->click("#updateNow");
    EXPECT_EQ(buttons(*page), "Обновляю…, false, false, true");
    EXPECT_TRUE(page->shown("updateBar"));
    EXPECT_TRUE(page->shown("updateProgress"));
    ASSERT_TRUE(page->h().wait_until([&] { return page->text("updateProgress").find(" из 3.0 МБ") != std::string::npos; }));

    // The page's periodic check, as its timer would run it, while the download goes on.
    // Nothing here is signed by the program's key: no install can succeed and restart us.
    offer("1.3.1", "Новее", {}, stranger.sign("new program 1.3.1"));
    page->js("checkUpdate(); 0");
    ASSERT_TRUE(page->wait_text("updateTitle", "Вышла версия 1.3.1"));
    EXPECT_EQ(page->text("updateNotes"), "Новее");
    EXPECT_EQ(buttons(*page), "Обновляю…, false, false, true");
    during_the_check->open();

    ASSERT_TRUE(page->h().wait_until([&] { return page->text("updateNow") == "Повторить"; }, 30s));
    EXPECT_EQ(buttons(*page), "Повторить, true, true, true");
    EXPECT_FALSE(page->shown("updateBar"));
    EXPECT_FALSE(page->shown("updateProgress"));
    EXPECT_EQ(page->text("updateNotes").rfind("не удалось поставить обновление: ", 0), 0u) << page->text("updateNotes");
    EXPECT_EQ(support::read_file(appimage), "old program");

    // The line and the bar moved with the events, in order, up to the whole file.
    json seen = page->js("seen.filter(s => s[0] !== '')");
    ASSERT_GE(seen.size(), 3u) << seen;
    double last = -1;
    std::string previous;
    int lines = 0;
    for (const auto& s : seen) {
        std::string text = s[0], width = s[1];
        EXPECT_NE(text.find(" МБ из 3.0 МБ"), std::string::npos) << text;
        double w = std::stod(width.empty() ? "0" : width);
        EXPECT_GE(w, last) << width;
        last = w;
        if (text != previous) ++lines;
        previous = text;
    }
    EXPECT_GT(lines, 2);
    EXPECT_EQ(seen.back()[0], "3.0 МБ из 3.0 МБ");
    EXPECT_EQ(seen.back()[1], "100%");

    // "Повторить" installs again; a later offer keeps it as the button's text.
    page->js("checkUpdate(); 0");
    page->h().spin(300ms);
    EXPECT_EQ(buttons(*page), "Повторить, true, true, true");
    std::size_t downloads = server.file_requests("v1.3.1").size();
    page->click("#updateNow");
    EXPECT_TRUE(page->h().wait_until([&] { return server.file_requests("v1.3.1").size() > downloads; }));
    EXPECT_TRUE(page->h().wait_until([&] { return buttons(*page) == "Повторить, true, true, true"; }, 30s));
}

}  // namespace
