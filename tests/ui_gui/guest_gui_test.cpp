// Guest access in the real program: shared links pasted into the guest form, and read from QR
// images through the page's own file input (the harness answers WebKit's file chooser), with
// the subscription served over TLS on loopback by a server whose authority the program's HTTP
// client trusts for this run only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/config/packaged_context.hpp"
#include "engine/process.hpp"
#include "support/env_var.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/loopback.hpp"
#include "ui_assets.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/qr_image.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/program_page.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The text the home screen's message box is expected to show after a successful activation.
// expect_guest_home waits for it, and the page may keep it from an earlier activation.
const char* const kConnected = "Гостевая подписка подключена.";
const char* const kUnrecognised =
    "Ссылка не распознана. Нужна ссылка на подписку по https или QR из приложения владельца.";
// Shown when the https answer loads but yields no servers. The "/empty/…" route of
// SubscriptionSite produces this case.
const char* const kEmptySubscription = "Не удалось загрузить подписку: подписка пуста или в незнакомом формате";

// The test authority, trusted by this process from before the first harness starts its threads.
support::TestCa* ca = nullptr;

// A global environment that creates the test authority once per run and trusts it for the whole
// run.
class TrustTheTestCa : public ::testing::Environment {
public:
    void SetUp() override {
        // Without network namespaces the authority is never made, so `ca` stays null and
        // Guest::SetUp skips every test with the same reason.
        if (!support::netns_unavailable_reason().empty()) return;
        ca = new support::TestCa;
        trust_ = std::make_unique<support::TrustedCa>(*ca);
    }
    void TearDown() override {
        // Trust is dropped before the authority is deleted, which reverses the order of SetUp.
        // `ca` is then nulled so that no later code sees a dangling pointer.
        trust_.reset();
        delete ca;
        ca = nullptr;
    }

private:
    std::unique_ptr<support::TrustedCa> trust_;
};
// Registering at namespace scope runs during static initialisation. gtest then calls SetUp before
// the first test and TearDown after the last.
const auto* const trust_environment = ::testing::AddGlobalTestEnvironment(new TrustTheTestCa);

std::string percent_encoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes above 0x7F positive for std::isalnum and for the
    // shift, so UTF-8 bytes are encoded rather than passed through.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// Subscriptions over https: "/sub/<name>" lists one server "Сервер <name>"; "/empty/…" answers
// an empty body. While held, answers wait until released.
class SubscriptionSite {
public:
    // The server presents certificates from the test authority, so the program's client accepts
    // it. This needs `ca` to be non-null, which Guest::SetUp guarantees by skipping before it
    // builds a site.
    SubscriptionSite() : server_(ca->server_files()) {
        // The capture is the path after "/sub/", without any query string. So "/sub/plain" lists
        // "Сервер plain", and "/sub/query?x=1" lists "Сервер query", which matches what the tests
        // expect.
        server_.get("/sub/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
            wait_while_held();
            // The predicate guards against spurious wake-ups. The 20 s bound lets a handler that
            // is never released still answer rather than block the server forever.
            res.set_content(support::subscription_body({support::server_config("Сервер " + req.matches[1].str(), "127.0.0.1")}),
                            "text/plain");
        });
        // The body is empty whatever follows "/empty/", which lets a test exercise the
        // empty-subscription message.
        server_.get("/empty/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    // Counts every request served since start. Tests compare before and after to prove that
    // nothing was fetched.
    std::size_t requests() const { return server_.requests().size(); }
    void hold() { held_ = true; }
    void release() {
        {
            // held_ is cleared under the mutex that the waiting handlers hold while checking it.
            // The notification follows once the lock is released.
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    void wait_while_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait_for(lock, 20s, [&] { return !held_; });
    }

    support::HttpServer server_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Each test gets a fresh SubscriptionSite. Pages are started per test through start(), which
// instruments them before anything is clicked.
class Guest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ca) GTEST_SKIP() << support::netns_unavailable_reason();
        site = std::make_unique<SubscriptionSite>();
    }
    // Passing the same data_dir to two starts lets a test check what survives a restart. With the
    // default, each page gets its own storage.
    std::unique_ptr<support::ProgramPage> start(std::optional<std::filesystem::path> data_dir = std::nullopt) {
        auto page = std::make_unique<support::ProgramPage>(support::ProgramPage::Start{.data_dir = data_dir});
        // Every native command the page sends from now on, by name, and every text the login
        // screen's box shows (it changes faster than a test polls it).
        page->js("window.commandsSent = []; { const real = invoke;"
                 " window.invoke = (command, args) => (commandsSent.push(command), real(command, args)); }"
                 " window.authTexts = []; { const box = document.getElementById('authMessage');"
                 " new MutationObserver(() => { if (box.textContent) authTexts.push(box.textContent); })"
                 "   .observe(box, {childList: true, characterData: true, subtree: true}); } 0");
        // The trailing `0` in the injected script gives js() a plain value to return instead of
        // the observer object.
        return page;
    }
    static std::vector<std::string> commands(support::ProgramPage& page) {
        // Holds only the commands sent after start() installed the wrapper, in the order sent.
        return page.js("commandsSent").get<std::vector<std::string>>();
    }
    // What a successful activation leaves: guest mode on the home screen with the link's servers.
    static void expect_guest_home(support::ProgramPage& page, const std::string& link, const std::string& server) {
        // The link is stored in the same step that writes the message; an earlier activation's
        // message may still stand in the hidden home screen.
        ASSERT_TRUE(page.h().wait_until([&] { return page.stored("vm_guest_subscription") == link; }, 20s))
            << page.text("authMessage");
        // Waiting on the stored link first ensures that this check sees the message of the current
        // activation, not a stale one.
        ASSERT_TRUE(page.wait_text("homeMessage", kConnected)) << page.text("authMessage");
        EXPECT_EQ(page.box("homeMessage").second, "msg info");
        EXPECT_TRUE(page.shown("home"));
        EXPECT_FALSE(page.shown("auth"));
        EXPECT_EQ(page.stored("vm_guest_subscription"), link);
        EXPECT_EQ(page.text("serverName"), server);
        // Guest mode, the shared-subscription flag, and exactly one server, as each test route
        // lists one.
        EXPECT_EQ(page.js("[state.guestMode, state.usingSharedSubscription, state.servers.length]"), json({true, true, 1}));
        EXPECT_TRUE(page.shown("guestAccessCard"));
        EXPECT_TRUE(page.shown("guestAccountLogin"));
        EXPECT_EQ(page.text("planName"), "Гостевая подписка");
        EXPECT_EQ(page.text("logout"), "Отключить гостевой доступ");
        EXPECT_FALSE(page.disabled("guestSubmit"));
        EXPECT_FALSE(page.disabled("guestQrButton"));
    }
    // "Войти в аккаунт" while not connected: straight to the login screen, no native command.
    static void back_to_login(support::ProgramPage& page) {
        // The count taken before the click lets the final check prove that the click sent no
        // native command.
        std::size_t sent = commands(page).size();
        page.click("#guestAccountLogin");
        ASSERT_TRUE(page.wait_shown("auth"));
        EXPECT_FALSE(page.shown("home"));
        EXPECT_EQ(page.box("authMessage"),
                  (std::pair<std::string, std::string>{"Гостевая подписка сохранена. Войдите в свой аккаунт.", "msg info"}));
        EXPECT_EQ(commands(page).size(), sent);
    }

    std::unique_ptr<SubscriptionSite> site;
};

// A link padded with spaces and a newline, answered only after release. The test expects it stored
// trimmed, and only once the load completes.
TEST_F(Guest, APastedLinkInEachFormOpensGuestModeAndIsStoredOnlyOnceLoaded) {
    auto page = start();
    // Holding the answer keeps the page in its loading state long enough to check the message and
    // the disabled buttons.
    site->hold();
    page->type("guestLink", " \n" + site->url("/sub/plain") + "  ");
    page->click("#guestSubmit");
    ASSERT_TRUE(page->wait_text("authMessage", "Проверяю подписку…"));
    EXPECT_EQ(page->box("authMessage").second, "msg info");
    EXPECT_TRUE(page->disabled("guestSubmit"));
    EXPECT_TRUE(page->disabled("guestQrButton"));
    page->h().spin(300ms);
    // After 300 ms of waiting, nothing is stored yet, so storing must follow the load rather than
    // the click.
    EXPECT_TRUE(page->stored("vm_guest_subscription").is_null());
    site->release();
    expect_guest_home(*page, site->url("/sub/plain"), "Сервер plain");
    // Exactly one native command for the whole activation.
    EXPECT_EQ(commands(*page), std::vector<std::string>{"load_subscription"});
    back_to_login(*page);

    // raw is what is typed, link is what must be stored, and server is the name the route lists.
    // The query form carries the encoded https URL as a parameter, the path form appends it as it
    // stands, and the encoded form uses a mixed-case scheme.
    struct Form {
        const char* name;
        std::string raw, link, server;
    } forms[] = {
        {"query form", "velmoravpn://import?url=" + percent_encoded(site->url("/sub/query?x=1")),
         site->url("/sub/query?x=1"), "Сервер query"},
        {"path form", "velmoravpn://sub/" + site->url("/sub/path"), site->url("/sub/path"), "Сервер path"},
        {"encoded path form", "VelmoraVPN://sub/" + percent_encoded(site->url("/sub/encoded")),
         site->url("/sub/encoded"), "Сервер encoded"},
    };
    // One page serves every form. back_to_login returns it to the login screen so that the next
    // submit starts from the same state.
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        page->type("guestLink", f.raw);
        page->click("#guestSubmit");
        expect_guest_home(*page, f.link, f.server);
        back_to_login(*page);
    }
}

// Failed activations are tried on one page over persistent storage. A second start on that storage
// must then stay on the login screen and fetch nothing.
TEST_F(Guest, ALinkThatDoesNotLoadLeavesNothingStoredAcrossARestart) {
    support::TempDir storage("velmora-guest-storage");
    {
        auto page = start(storage.path());
        // An empty text means any load-failure message is accepted, checked by its prefix.
        struct Case {
            const char* name;
            std::string raw, text;
        } cases[] = {
            {"an empty subscription", site->url("/empty/x"), kEmptySubscription},
            {"https:// alone", "https://", ""},  // the load fails with the command's own text
            {"plain http", "http://127.0.0.1:9/sub/x", kUnrecognised},
            {"a script link", "javascript:alert(1)", kUnrecognised},
            {"a NUL byte before the scheme", std::string("\0https://127.0.0.1:9/x", 21), kUnrecognised},
            {"1 MB of text", "velmoravpn://sub/" + std::string(1 << 20, '%'), kUnrecognised},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::size_t loads = commands(*page).size();
            // The message box is cleared so that the wait below cannot mistake the previous case's
            // message for this one's.
            page->js("message(byId('authMessage'), ''), 0");
            page->type("guestLink", c.raw);
            page->click("#guestSubmit");
            // The first non-empty text other than the loading message is the outcome of this
            // submit.
            ASSERT_TRUE(page->h().wait_until([&] {
                std::string now = page->text("authMessage");
                return !now.empty() && now != "Проверяю подписку…";
            }));
            auto [text, kind] = page->box("authMessage");
            if (c.text.empty()) EXPECT_TRUE(text.starts_with("Не удалось загрузить подписку: ")) << text;
            else EXPECT_EQ(text, c.text);
            EXPECT_EQ(kind, "msg err");
            EXPECT_TRUE(page->shown("auth"));
            EXPECT_FALSE(page->disabled("guestSubmit"));
            EXPECT_FALSE(page->disabled("guestQrButton"));
            EXPECT_TRUE(page->stored("vm_guest_subscription").is_null());
            // Unrecognised input is rejected before any native command. The other cases each send
            // one load. For example, "plain http" expects loads + 0 and the empty subscription
            // expects loads + 1.
            EXPECT_EQ(commands(*page).size(), loads + (c.text == kUnrecognised ? 0 : 1));
        }
    }
    // The request count before the restart. If any link had been stored, the new start would fetch
    // it and raise the count.
    std::size_t requests = site->requests();
    auto page = start(storage.path());
    page->h().spin(500ms);
    EXPECT_TRUE(page->shown("auth"));
    EXPECT_FALSE(page->shown("home"));
    EXPECT_EQ(site->requests(), requests);
}

// A link wrapped over two lines where it was copied: a real paste puts it into the field with
// a blank at the wrap, and Return is answered with the page's own text; nothing is loaded.
TEST_F(Guest, ALinkWrappedOverTwoLinesInTheClipboardIsNotRecognised) {
    auto page = start();
    const std::string link = site->url("/sub/main");
    const std::size_t wrap = link.size() - 2;  // "…/sub/ma" and "in"
    // Both Unix and Windows line breaks are pasted. In each case the field is expected to hold a
    // single space at the wrap.
    for (const char* line_break : {"\n", "\r\n"}) {
        SCOPED_TRACE(line_break[0] == '\r' ? "CR LF" : "LF");
        page->type("guestLink", "");
        // Focus goes to the field so that the real Control+V below pastes into it, and the message
        // is cleared for the wait further down.
        page->js("message(byId('authMessage'), ''), document.getElementById('guestLink').focus(), 0");
        page->h().put_in_clipboard(link.substr(0, wrap) + line_break + link.substr(wrap));
        page->h().press_key("Control_L+v");
        // The paste arrives asynchronously through X, so the value is polled before it is
        // compared.
        ASSERT_TRUE(page->h().wait_until([&] { return page->js("document.getElementById('guestLink').value") != ""; }));
        EXPECT_EQ(page->js("document.getElementById('guestLink').value"), link.substr(0, wrap) + " " + link.substr(wrap))
            << "what the paste put into the field";
        // Return submits the form as a person would, without a click on the button.
        page->h().press_key("Return");
        ASSERT_TRUE(page->h().wait_until([&] { return !page->text("authMessage").empty(); }));
        // An extra 300 ms catches any load that might start after the message appears.
        page->h().spin(300ms);
        EXPECT_EQ(page->box("authMessage"), (std::pair<std::string, std::string>{kUnrecognised, "msg err"}));
        EXPECT_TRUE(page->shown("auth"));
        EXPECT_TRUE(page->stored("vm_guest_subscription").is_null());
    }
    // Neither paste sent a native command, and the site served no request.
    EXPECT_EQ(commands(*page), std::vector<std::string>{});
    EXPECT_EQ(site->requests(), 0u);
}

// One reading as a person does it: the QR button, the file in the chooser, then the wait
// until the page has read it and enabled its buttons again.
void choose_qr_file(support::ProgramPage& page, const std::filesystem::path& file) {
    // Counts the appearances of the reading message recorded by the MutationObserver from start().
    // The message is too brief to catch by polling.
    auto readings = [&] {
        auto seen = page.js("window.authTexts").get<std::vector<std::string>>();
        return std::count(seen.begin(), seen.end(), "Читаю QR-код…");
    };
    auto before = readings();
    // The chooser count before the click shows that the click opened exactly one chooser.
    int choosers = page.h().file_choosers();
    // The file is queued before the click, so the harness can answer the chooser as soon as WebKit
    // opens it.
    page.h().choose_files({file});
    page.click("#guestQrButton");
    ASSERT_TRUE(page.h().wait_until([&] { return page.h().file_choosers() == choosers + 1; }));
    // Done when a new reading has been recorded and both buttons are enabled again. Large pictures
    // get up to 30 s.
    ASSERT_TRUE(page.h().wait_until(
        [&] { return readings() > before && !page.disabled("guestQrButton") && !page.disabled("guestSubmit"); }, 30s))
        << page.text("authMessage");
}

TEST_F(Guest, QrCodesAreReadFromImageFilesChosenInTheFileChooser) {
    support::TempDir dir("velmora-qr");
    // Writes the bytes under the temporary directory and returns the path to hand to the chooser.
    auto picture = [&](const std::string& name, const std::string& bytes) {
        support::write_file(dir / name, bytes);
        return dir / name;
    };
    // Crisp modules of 1.55 px (one or two pixels wide): jsQR misses them as they stand and reads them at twice the size.
    const std::string small_text = "https://127.0.0.1:9/sub/small-code";
    support::GreyImage small = support::qr_picture(small_text, {.module = 1.55, .width = 59, .height = 59, .left = 10, .top = 10});
    // These two assertions check the premise of the small-code case: one pass misses the code and
    // a doubled pass reads it.
    ASSERT_EQ(support::jsqr_alone(small, 1), std::nullopt) << "the code is no longer too small for one pass";
    ASSERT_EQ(support::jsqr_alone(small, 2), small_text);

    const std::string scheme_link = "velmoravpn://sub/" + percent_encoded(site->url("/sub/scheme"));
    const std::string plain_png = support::png(support::qr_picture(site->url("/sub/plain"), {.module = 6}));
    // A 300 x 300 image of uniform bytes, holding no code at all.
    const std::string blank = support::png(support::GreyImage{300, 300, std::string(300 * 300, '\xff')});
    const std::string kNotFound = "QR-код не распознан. Выберите более чёткое изображение.";
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string field;   // what #guestLink holds afterwards
        std::string server;  // guest mode with this server, or
        std::string text;    // this text in #authMessage ("…" at the end: its start)
    } cases[] = {
        {"a plain link", picture("plain.png", plain_png), site->url("/sub/plain"), "Сервер plain", ""},
        {"a velmoravpn:// link", picture("scheme.png", support::png(support::qr_picture(scheme_link, {.module = 5}))),
         scheme_link, "Сервер scheme", ""},
        {"an inverted code",
         picture("inverted.png", support::png(support::qr_picture(site->url("/sub/inverted"), {.module = 6, .inverted = true}))),
         site->url("/sub/inverted"), "Сервер inverted", ""},
        {"a photo of 4000 x 3000",
         picture("photo.png", support::png(support::qr_picture(
                                  site->url("/sub/photo"), {.module = 14, .width = 4000, .height = 3000, .left = 2900, .top = 600}))),
         site->url("/sub/photo"), "Сервер photo", ""},
        {"a code too small for the first pass", picture("small.png", support::png(small)), small_text, "",
         "Не удалось загрузить подписку: …"},
        {"a plain http link", picture("http.png", support::png(support::qr_picture("http://127.0.0.1:9/sub/x"))),
         "http://127.0.0.1:9/sub/x", "", kUnrecognised},
        {"no code", picture("blank.png", blank), "", "", kNotFound},
        {"the same file again", dir / "blank.png", "", "", kNotFound},
        {"not an image", picture("notes.png", "это не картинка\n"), "", "", "Файл не похож на поддерживаемое изображение."},
        {"13 MB", picture("huge.png", plain_png + std::string(13 * 1024 * 1024, '\0')), "", "",
         "Изображение слишком большое. Максимальный размер — 12 МБ."},
        {"a small file declaring 8000 x 5001 pixels", picture("bomb.png", support::blank_png(8000, 5001)), "", "",
         "Изображение слишком большое или повреждено."},
    };
    // One page runs through every case, so each case must leave the page usable for the next.
    auto page = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->type("guestLink", "");
        std::size_t sent = commands(*page).size();
        // Earlier cases may have stored a link. A failing case must leave whatever is stored
        // unchanged.
        json stored = page->stored("vm_guest_subscription");
        choose_qr_file(*page, c.file);
        EXPECT_EQ(page->js("document.getElementById('guestLink').value"), c.field);
        if (!c.server.empty()) {
            // The scheme link wraps the https URL, and it is the URL, not the scheme link, that
            // gets stored.
            expect_guest_home(*page, c.field.starts_with("velmoravpn:") ? site->url("/sub/scheme") : c.field, c.server);
            back_to_login(*page);
            continue;
        }
        // The small code's https link is accepted and loaded, but the load fails, so its text is
        // checked by the load-failure prefix.
        auto [text, kind] = page->box("authMessage");
        // "…" takes three bytes in UTF-8, so size() - 3 strips it to leave the expected prefix.
        if (c.text.ends_with("…")) EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
        else EXPECT_EQ(text, c.text);
        EXPECT_EQ(kind, "msg err");
        EXPECT_TRUE(page->shown("auth"));
        EXPECT_EQ(page->stored("vm_guest_subscription"), stored);
        // Only a code holding an accepted link is ever loaded.
        EXPECT_EQ(commands(*page).size(), sent + (c.field == small_text ? 1 : 0));
    }

    // Broken pictures end with one of the reader's texts, and the page stays usable.
    std::string corrupt = plain_png;
    // Flips the bits of every seventh byte in the middle third. A 3000-byte file has bytes 1000 to
    // 1999 touched at a step of 7, so 143 bytes change.
    for (std::size_t i = corrupt.size() / 3; i < corrupt.size() * 2 / 3; i += 7) corrupt[i] = static_cast<char>(~corrupt[i]);
    // Which check rejects a damaged file depends on where the damage lands, so any of these reader
    // messages is accepted.
    const std::vector<std::string> reading_failures = {
        "Файл не похож на поддерживаемое изображение.", "Изображение слишком большое или повреждено.", kNotFound,
        "Не удалось прочитать изображение."};
    // The truncated file keeps only the first half of the valid PNG.
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"truncated.png", plain_png.substr(0, plain_png.size() / 2)},
                                      {"corrupt.png", corrupt}}) {
        SCOPED_TRACE(name);
        choose_qr_file(*page, picture(name, bytes));
        EXPECT_THAT(reading_failures, ::testing::Contains(page->text("authMessage")));
    }
    // A typed link still activates after the failed readings, which shows the page recovered.
    page->type("guestLink", site->url("/sub/after"));
    page->click("#guestSubmit");
    expect_guest_home(*page, site->url("/sub/after"), "Сервер after");
}

// The stand-in core where the program looks for it ($APPDIR/usr/lib/<package>/core), a VPN
// server on loopback, and the desktop's proxy settings in a private keyfile.
class ConnectedGuest : public Guest {
protected:
    // Lays out the core under a fresh directory and points APPDIR at it before any page starts,
    // since the program reads APPDIR when looking for the core.
    void SetUp() override {
        Guest::SetUp();
        // A skipped base fixture creates no files and sets no variable.
        if (IsSkipped()) return;
        // The package name comes from the same packaged context the program uses, so the path
        // matches where it looks.
        auto package = app::packaged_context(assets::ui_assets())->identity.package_name;
        auto core = appdir.path() / "usr" / "lib" / package / "core";
        std::filesystem::create_directories(core);
        std::filesystem::create_symlink(support::support_file("xray"), core / "xray");
        // APPDIR is held in an optional so that TearDown can drop it before the fixture's other
        // members are destroyed.
        appdir_var.emplace("APPDIR", appdir.path().c_str());
    }
    void TearDown() override { appdir_var.reset(); }

    support::DesktopSandbox desk;
    support::TempDir appdir{"velmora-appdir"};
    std::optional<support::EnvVar> appdir_var;
    support::VmessServer vpn;
};

TEST_F(ConnectedGuest, AccountLoginWhileConnectedDisconnectsFirstAndKeepsTheLink) {
    // A second TLS server, trusted through the same authority, whose subscription points at the
    // local VPN server.
    support::HttpServer vpn_site(ca->server_files());
    const std::string body = support::subscription_body({support::vmess_config(vpn, "Амстердам")});
    vpn_site.get("/vpn", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
    vpn_site.start();

    auto page = start();
    page->type("guestLink", vpn_site.url("/vpn"));
    page->click("#guestSubmit");
    ASSERT_TRUE(page->wait_text("homeMessage", kConnected)) << page->text("authMessage");
    page->click("#power");
    // Connecting switches the desktop proxy to manual in the sandboxed settings, and the check
    // below confirms it.
    ASSERT_TRUE(page->wait_text("stateText", "Подключено · системный прокси", 30s)) << page->text("homeMessage");
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");

    page->click("#guestAccountLogin");
    ASSERT_TRUE(page->wait_shown("auth", true, 30s));
    EXPECT_FALSE(page->shown("home"));
    // The disconnect is sent before the login screen is shown, after the load and the connect.
    EXPECT_EQ(commands(*page), (std::vector<std::string>{"load_subscription", "connect", "disconnect"}));
    EXPECT_EQ(page->js("state.connected"), false);
    EXPECT_EQ(page->text("stateText"), "Нажмите для подключения");
    EXPECT_EQ(page->box("authMessage"),
              (std::pair<std::string, std::string>{"Гостевая подписка сохранена. Войдите в свой аккаунт.", "msg info"}));
    EXPECT_EQ(page->stored("vm_guest_subscription"), vpn_site.url("/vpn"));
    // Disconnecting returned the desktop proxy mode to none.
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
