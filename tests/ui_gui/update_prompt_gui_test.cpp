// The update prompt in the program under Xvfb, its updater pointed at the HTTPS update server
// on loopback: the offers, "Не сейчас" across a restart and a logout, an install with its
// progress, a failed one, a periodic check while an install runs, a slow download stopped
// from the prompt, and notes and versions of any length at every window size.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/update.hpp"
#include "support/env_var.hpp"
#include "support/fake_cabinet.hpp"
#include "support/minisign_key.hpp"
#include "support/openbox.hpp"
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
        // A version's first 40 letters name its file: a whole long one would not fit a request line.
        server.manifest(UpdateServer::release(version, server.file("v" + version.substr(0, 40), f), signature, notes));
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
    // What lies beside the AppImage: nothing but it once no download is under way.
    std::vector<std::string> directory() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        return names;
    }
    bool downloading() const { return directory().size() > 1; }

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
    EXPECT_EQ(buttons(*page), "Обновляю…, false, true, true");  // the second button stops it
    EXPECT_TRUE(page->shown("updateBar"));
    EXPECT_TRUE(page->shown("updateProgress"));
    ASSERT_TRUE(page->h().wait_until([&] { return page->text("updateProgress").find(" из 3.0 МБ") != std::string::npos; }));

    // The page's periodic check, as its timer would run it, while the download goes on.
    // Nothing here is signed by the program's key: no install can succeed and restart us.
    offer("1.3.1", "Новее", {}, stranger.sign("new program 1.3.1"));
    page->js("checkUpdate(); 0");
    ASSERT_TRUE(page->wait_text("updateTitle", "Вышла версия 1.3.1"));
    EXPECT_EQ(page->text("updateNotes"), "Новее");
    EXPECT_EQ(buttons(*page), "Обновляю…, false, true, true");
    EXPECT_EQ(page->text("updateLater"), "Остановить загрузку");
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

// An honest slow link: one byte every 0.4 s of a 22.9 MB file. The prompt's second button
// stops the download, and so does Escape, as it dismisses the prompt when nothing downloads;
// the page is the person's again at once, and the old program stays as it was.
TEST_F(UpdatePrompt, ASlowDownloadIsStoppedFromThePromptAndTheOldProgramStays) {
    support::UpdateFile slow;
    slow.body = std::string(24012390, 'x');
    slow.piece = 1;
    slow.pause = 400ms;
    // Signed by another key: no install can succeed and restart us.
    offer("1.3.0", "Исправления", slow, support::update_keys().other.sign(slow.body));
    auto page = start();
    ASSERT_TRUE(page->wait_shown("updateAsk"));

    // The exit dialog goes over the prompt, and Escape closes that one alone.
    page->click("#close");
    ASSERT_TRUE(page->wait_shown("exitAsk"));
    page->h().press_key("Escape");
    ASSERT_TRUE(page->wait_shown("exitAsk", false));
    EXPECT_TRUE(page->shown("updateAsk"));

    struct Case {
        const char* name;
        bool escape;  // else a click on the second button
    } cases[] = {{"the stop button", false}, {"Escape", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t downloads = server.file_requests("v1.3.0").size();
        page->click("#updateNow");
        ASSERT_TRUE(page->wait_text("updateProgress", "0.0 МБ из 22.9 МБ"));
        ASSERT_TRUE(page->h().wait_until([&] { return downloading(); }));
        EXPECT_EQ(buttons(*page), "Обновляю…, false, true, true");
        EXPECT_EQ(page->text("updateLater"), "Остановить загрузку");
        if (c.escape) page->h().press_key("Escape");
        else page->h().click("#updateLater");
        ASSERT_TRUE(page->wait_shown("updateAsk", false, 5s)) << "the download holds the prompt";
        // The page behind takes the pointer again: the register form opens under a real click.
        page->click("#toggleRegister");
        EXPECT_TRUE(page->wait_shown("referralField"));
        page->click("#toggleRegister");
        EXPECT_TRUE(page->wait_shown("referralField", false));
        // The download ends and leaves nothing; the version is not dismissed for good.
        EXPECT_TRUE(page->h().wait_until([&] { return !downloading(); }, 10s)) << directory().size();
        EXPECT_EQ(support::read_file(appimage), "old program");
        EXPECT_FALSE(page->h().app().exit_requested());
        EXPECT_EQ(page->stored("vm_update_hidden"), nullptr);
        EXPECT_EQ(server.file_requests("v1.3.0").size(), downloads + 1);

        // The next check offers it again, ready to install.
        page->js("checkUpdate(); 0");
        ASSERT_TRUE(page->wait_shown("updateAsk"));
        EXPECT_TRUE(page->h().wait_until([&] { return buttons(*page) == "Обновить, true, true, true"; }))
            << buttons(*page);
        EXPECT_EQ(page->text("updateLater"), "Не сейчас");
        EXPECT_EQ(page->text("updateNotes"), "Исправления");
    }

    // Nothing downloads: Escape is "Не сейчас", and it closes the prompt alone, not the
    // picker under it; the next press closes that.
    page->js("openPicker('Выберите тариф', [], () => {}); 0");
    ASSERT_TRUE(page->wait_shown("pickSheet"));
    ASSERT_TRUE(page->wait_still());
    page->h().press_key("Escape");
    ASSERT_TRUE(page->wait_shown("updateAsk", false));
    EXPECT_EQ(page->stored("vm_update_hidden"), "1.3.0");
    page->h().spin(300ms);
    EXPECT_TRUE(page->shown("pickSheet"));
    page->h().press_key("Escape");
    EXPECT_TRUE(page->wait_shown("pickSheet", false));
}

// Release notes of thirty lines, of 10,000 letters without a break, and a valid pre-release
// version of 20,000 letters: at the smallest window, the packaged one and maximised the
// prompt's buttons stay in the window and under the pointer, the notes scroll inside the
// card with their line breaks, and nothing runs out sideways. Each button is pressed for real.
class UpdatePromptSizes : public UpdatePrompt {
protected:
    void SetUp() override {
        UpdatePrompt::SetUp();
        ASSERT_TRUE(wm.running()) << wm.message();  // maximising is the window manager's work
        ASSERT_TRUE(wm.wait_ready());
    }
    support::Openbox wm;
};

// Whether the element lies whole inside the window and a pointer at its centre reaches it.
bool in_reach(ProgramPage& p, const std::string& id) {
    bool inside = p.js("(b => b.width > 0 && b.left >= 0 && b.top >= 0 && b.right <= innerWidth &&"
                       " b.bottom <= innerHeight)(document.getElementById(" + support::js_text(id) +
                       ").getBoundingClientRect())")
                      .get<bool>();
    return inside && support::topmost(p, "#" + id) == id;
}

// How the notes scroll: "inside the card" when their nearest scrolling box lies in the card
// and scrolling it to its end brings their last line into its view.
const char* const kNotesScroll = R"((() => {
  const notes = document.getElementById('updateNotes');
  const card = document.querySelector('#updateAsk .dcard');
  let box = notes;
  while (box && !(/(auto|scroll)/.test(getComputedStyle(box).overflowY) && box.scrollHeight > box.clientHeight))
    box = box.parentElement;
  if (!box) return 'does not scroll';
  if (!card.contains(box)) return 'scrolls outside the card: ' + box.tagName;
  box.scrollTop = box.scrollHeight;
  const range = document.createRange();
  range.selectNodeContents(notes);
  const rects = range.getClientRects();
  const last = rects[rects.length - 1], view = box.getBoundingClientRect();
  const seen = last.bottom <= view.bottom + 1 && last.top >= view.top - 1;
  box.scrollTop = 0;
  return seen ? 'inside the card' : 'its end stays out of view';
})())";

// The prompt's boxes whose content is wider than they are.
const char* const kWide = R"(Array.from(document.querySelectorAll('#updateAsk, #updateAsk *'))
  .filter(el => el.getClientRects().length && el.scrollWidth > el.clientWidth + 1)
  .map(el => (el.id || el.className) + ' ' + el.scrollWidth + '/' + el.clientWidth))";

// How many of the notes' lines begin a line of their own on screen (a line break kept).
int lines_kept(ProgramPage& p) {
    return p.js(R"((() => {
  const text = document.getElementById('updateNotes').firstChild;
  if (!text) return 0;
  // A range that starts at a line's beginning also has an empty box at the previous one's end.
  const top = (at) => { const r = document.createRange(); r.setStart(text, at); r.setEnd(text, at + 1);
                        const boxes = r.getClientRects(); return boxes[boxes.length - 1].top; };
  const lf = String.fromCharCode(10);
  let kept = 1;
  for (let at = text.data.indexOf(lf); at > 0; at = text.data.indexOf(lf, at + 1))
    if (at + 1 < text.data.length && top(at + 1) > top(at - 1)) ++kept;
  return kept;
})())")
        .get<int>();
}

TEST_F(UpdatePromptSizes, ButtonsStayInReachWhateverTheNotesAndTheVersion) {
    std::string thirty;
    for (int n = 1; n <= 30; ++n)
        thirty += (n > 1 ? "\n" : "") + std::string("- Исправлена ошибка №") + std::to_string(n) +
                  ", из-за которой список серверов не обновлялся…";
    std::string letters;
    while (letters.size() < 20000) letters += "Длинноеимя";  // 10,000 letters, two bytes each
    const std::string long_tag = "-" + std::string(20000, 'a');
    struct Case {
        const char* name;
        std::string notes;
        std::string tag;  // after the version's numbers
    } cases[] = {
        {"thirty lines of notes", thirty, ""},
        {"10,000 letters of notes", letters, ""},
        {"a 20,000-letter version", thirty, long_tag},
    };
    // Stopped before it ends: nothing is ever installed.
    support::UpdateFile held;
    held.body = std::string(1 << 20, 'x');
    held.hold = std::make_shared<support::Gate>();
    held.hold_at = 4096;
    const std::string signature = support::update_keys().other.sign(held.body);
    struct Release {
        std::shared_ptr<support::Gate> gate;
        ~Release() { gate->open(); }
    } release{held.hold};
    server.no_update();
    auto page = start();
    int n = 0;
    for (const auto& size : support::kWindowSizes) {
        SCOPED_TRACE(size.name);
        set_size(*page, size);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string version = "2.0." + std::to_string(++n) + c.tag;
            offer(version, c.notes, held, signature);
            page->js("checkUpdate(); 0");
            ASSERT_TRUE(page->wait_shown("updateAsk"));
            ASSERT_TRUE(page->wait_text("updateTitle", "Вышла версия " + version));
            ASSERT_TRUE(page->wait_still());
            EXPECT_EQ(page->text("updateNotes"), c.notes);
            EXPECT_EQ(page->js("document.getElementById('updateNotes').children.length"), 0);
            EXPECT_EQ(lines_kept(*page), std::count(c.notes.begin(), c.notes.end(), '\n') + 1);
            EXPECT_EQ(page->js(kNotesScroll), "inside the card");
            EXPECT_EQ(page->js(kWide), json::array());
            page->h().screenshot(std::string("update_") + size.name + "_" + std::to_string(n));
            ASSERT_TRUE(in_reach(*page, "updateNow")) << "«Обновить» is out of reach";
            ASSERT_TRUE(in_reach(*page, "updateLater")) << "«Не сейчас» is out of reach";

            // "Обновить", then the stop while the download waits; the bar and its line take room too.
            page->click("#updateNow");
            ASSERT_TRUE(page->h().wait_until([&] { return page->text("updateNow") == "Обновляю…"; }, 5s))
                << "the click on «Обновить» did not arrive";
            ASSERT_TRUE(page->h().wait_until([&] { return downloading(); }));
            ASSERT_TRUE(page->wait_still());
            EXPECT_EQ(page->js(kNotesScroll), "inside the card");
            ASSERT_TRUE(in_reach(*page, "updateLater")) << "the stop is out of reach";
            page->h().click("#updateLater");
            ASSERT_TRUE(page->wait_shown("updateAsk", false, 5s));
            ASSERT_TRUE(page->h().wait_until([&] { return !downloading(); }, 10s));
            EXPECT_NE(page->stored("vm_update_hidden"), version);

            // Offered again: "Не сейчас" dismisses this version.
            page->js("checkUpdate(); 0");
            ASSERT_TRUE(page->wait_shown("updateAsk"));
            ASSERT_TRUE(page->h().wait_until([&] { return buttons(*page) == "Обновить, true, true, true"; }));
            ASSERT_TRUE(page->wait_still());
            ASSERT_TRUE(in_reach(*page, "updateLater"));
            page->h().click("#updateLater");
            ASSERT_TRUE(page->wait_shown("updateAsk", false, 5s)) << "the click on «Не сейчас» did not arrive";
            EXPECT_EQ(page->stored("vm_update_hidden"), version);
        }
    }
    EXPECT_EQ(support::read_file(appimage), "old program");
}

}  // namespace
