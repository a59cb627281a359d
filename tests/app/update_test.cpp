// check_update and install_update in the real shell, called from the page, against an HTTPS
// update server on loopback (its authority given through SSL_CERT_FILE) with releases
// signed during the test by the real minisign tool.
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/update.hpp"
#include "gui_page_assets.hpp"
#include "support/app_log.hpp"
#include "support/env_var.hpp"
#include "support/minisign_key.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/test_ca.hpp"
#include "support/update_server.hpp"
#include "support/waiting.hpp"
#include "tests/shell/harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::UpdateServer;

// This is the whole error install_update gives when what runs is not an AppImage; the tests
// compare it exactly.
constexpr const char* kRefusal = "так установлённое приложение обновляет пакетный менеджер, а не мы";

// install_kind_for takes whether APPIMAGE is set, the executable's path, and whether pacman and
// dpkg are present. As the cases show, a set APPIMAGE gives 0 whatever the path. Otherwise only
// "/usr" itself or a path under "/usr/" counts, so "/usrx/y" and the relative "usr/bin/…" give 3.
// Under /usr, pacman gives 1 ahead of dpkg's 2, and with neither tool the kind is 3.
TEST(InstallKind, DecidedByTheEnvironmentThePathAndTheTools) {
    struct Case {
        bool appimage;
        const char* exe;
        bool pacman, dpkg;
        app::InstallKind kind;
    } cases[] = {
        {true, "/tmp/x/Velmora.AppImage", true, true, 0},
        {true, "", false, false, 0},
        {true, "/usr/bin/velmora-vpn", true, true, 0},
        {false, "/usr/bin/velmora-vpn", true, true, 1},  // pacman wins
        {false, "/usr/bin/velmora-vpn", true, false, 1},
        {false, "/usr/local/bin/velmora-vpn", false, true, 2},
        {false, "/usr", false, true, 2},
        {false, "/usr/bin/velmora-vpn", false, false, 3},
        {false, "/opt/velmora-vpn/velmora-vpn", true, true, 3},
        {false, "/usrx/y", true, true, 3},
        {false, "/home/u/build/velmora-vpn", false, true, 3},
        {false, "usr/bin/velmora-vpn", true, true, 3},
        {false, "", true, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + (c.appimage ? " APPIMAGE" : "") + (c.pacman ? " pacman" : "") +
                     (c.dpkg ? " dpkg" : ""));
        EXPECT_EQ(app::install_kind_for({c.appimage, c.exe, c.pacman, c.dpkg}), c.kind);
    }
    // Set to the empty text it names no file, so it is no AppImage: the update would otherwise
    // be written over the running executable. This test binary lives outside /usr.
    {
        support::EnvVar appimage("APPIMAGE", "");
        EXPECT_EQ(app::detect_install_kind(), 3);
    }
    {
        support::EnvVar appimage("APPIMAGE", "/tmp/x/Velmora.AppImage");
        EXPECT_EQ(app::detect_install_kind(), 0);
    }
    support::EnvVar no_appimage("APPIMAGE", nullptr);
    EXPECT_EQ(app::detect_install_kind(), 3);
}

// Each test gets an executable file holding "old program" in a temporary directory. APPIMAGE names
// that file, and SSL_CERT_FILE names the test authority's certificate so the updater accepts the
// loopback HTTPS server. The harness is built later by start(), so a test can choose endpoints or
// change the environment first.
class Update : public ::testing::Test {
protected:

    void SetUp() override {
        cert_file_.emplace("SSL_CERT_FILE", ca_->certificate().c_str());
        support::write_file(appimage_, "old program");
        // Mode 0755 is what a good update must keep on the replaced file.
        chmod(appimage_.c_str(), 0755);
        appimage_var_.emplace("APPIMAGE", appimage_.c_str());
    }
    void TearDown() override {
        appimage_var_.reset();
        cert_file_.reset();
    }
    // This process as a build from source: no APPIMAGE until the test ends.
    void not_an_appimage() { appimage_var_.emplace("APPIMAGE", nullptr); }

    // The program's commands in the real shell, its updater pointed at the test server.
    void start(std::vector<std::string> endpoints = {}) {
        if (endpoints.empty()) endpoints = {server_.endpoint()};
        harness::Options o;
        o.handler = app::dispatch_command;
        // The lambda copies endpoints, so it never refers to this function's parameter after start
        // returns.
        o.adjust = [=](shell::Context& c) { c.updater = shell::UpdaterSettings{endpoints, key_->public_key()}; };
        h_ = std::make_unique<harness::Harness>(assets::gui_page_assets(), o);
        // Every update-progress payload is collected in window.progress for progress() to read.
        h_->call("window.progress = []; await shellBridge.listen('update-progress', e => progress.push(e.payload));"
                 "return 0;");
    }
    json check() {
        // check() asks twice: once through the harness and once more through the page's bridge.
        // The second ask also fixes the order of the reply's keys as the page sees them. A failed
        // check is therefore logged twice.
        harness::Outcome o = h_->invoke("check_update");
        EXPECT_TRUE(o.ok) << o.error;  // it never fails
        EXPECT_EQ(h_->call("return Object.keys(await shellBridge.invoke('check_update')).join(',');"),
                  "version,notes,can_install,command,failed");
        return o.value;
    }
    std::string install_failure() {
        harness::Outcome o = h_->invoke("install_update");
        EXPECT_FALSE(o.ok);
        return o.error;
    }
    json progress() { return h_->eval("progress"); }

    // Offers 1.3.0; the file served is f.body when given (a tampered one), else bytes.
    std::string offer(const std::string& bytes, support::UpdateFile f = {}, std::string signature = "") {
        // With no body given, the served file is bytes. With no signature given, bytes are signed
        // by the test key, so a tampered body still comes with the signature of the untampered
        // bytes.
        if (f.body.empty()) f.body = bytes;
        if (signature.empty()) signature = key_->sign(bytes);
        std::string url = server_.file("new.AppImage", f);
        server_.manifest(UpdateServer::release("1.3.0", url, signature));
        return url;
    }
    std::vector<std::string> directory() const {
        // Names come in directory order, unsorted; callers only compare single-name lists or count
        // them.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        return names;
    }
    std::string closed_endpoint() const {
        // This is a port where connections are refused, written in the same endpoint form as the
        // server's, with the {{target}} placeholder.
        return "https://127.0.0.1:" + std::to_string(closed_port_.port()) + "/updates/{{target}}.json";
    }

    // Members are built in declaration order: ca_ before server_, which uses it, and dir_ before
    // appimage_, which is a path inside it.
    support::ClosedPort closed_port_;
    support::TestCa* ca_ = &support::update_keys().ca;
    support::MinisignKey* key_ = &support::update_keys().key;
    support::MinisignKey* other_ = &support::update_keys().other;
    support::AppLog log_;
    UpdateServer server_{*ca_};
    support::TempDir dir_{"velmora-appimage"};
    std::filesystem::path appimage_ = dir_ / "Velmora.AppImage";
    std::optional<support::EnvVar> cert_file_, appimage_var_;
    std::unique_ptr<harness::Harness> h_;
};

// The two replies differ only in failed: one means no newer version, the other a check that did
// not succeed.
const json kNothing = {{"version", nullptr}, {"notes", nullptr}, {"can_install", false}, {"command", nullptr},
                       {"failed", false}};
const json kFailed = {{"version", nullptr}, {"notes", nullptr}, {"can_install", false}, {"command", nullptr},
                      {"failed", true}};

TEST_F(Update, NoNewerVersionIsAllNullAndLogsNothing) {
    start();
    server_.no_update();
    EXPECT_EQ(check(), kNothing);
    // Each of these versions counts as nothing newer than the running one, the pre-release
    // included.
    for (const char* version : {"1.2.1", "1.2.0", "1.2.1-rc.1"}) {
        server_.manifest(UpdateServer::release(version, server_.url("/files/x"), "sig"));
        EXPECT_EQ(check(), kNothing) << version;
    }
    // Finding nothing new writes nothing to the log.
    EXPECT_TRUE(log_.lines().empty());
    auto reqs = server_.manifest_requests();
    ASSERT_FALSE(reqs.empty());
    // The manifest request asks for JSON and names the client as a name/version pair.
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_THAT(reqs[0].header("User-Agent"), testing::MatchesRegex("[A-Za-z-]+/[0-9.]+"));
}

TEST_F(Update, ANewerVersionForEachInstallKind) {
    start();
    server_.manifest(UpdateServer::release("1.3.0", server_.url("/files/x"), "sig", "Быстрее"));
    json offered = {{"version", "1.3.0"}, {"notes", "Быстрее"}, {"can_install", false}, {"command", nullptr},
                    {"failed", false}};
    struct Case {
        app::InstallKind kind;
        bool can_install;
        json command;
    } cases[] = {{0, true, nullptr}, {1, false, app::kPacmanHint}, {2, false, app::kDpkgHint}, {3, false, nullptr}};
    for (const auto& c : cases) {
        json want = offered;
        want["can_install"] = c.can_install;
        want["command"] = c.command;
        EXPECT_EQ(json(app::check_update(h_->handle(), c.kind)), want) << int(c.kind);
    }
    // From the page, as this process runs: APPIMAGE set, then not (a build outside /usr).
    EXPECT_EQ(check()["can_install"], true);
    // Without APPIMAGE, this binary, built outside /usr, is of kind 3, so the reply is the offer
    // with can_install false.
    not_an_appimage();
    json built = offered;
    EXPECT_EQ(check(), built);
    // A release with no notes gives null notes.
    server_.manifest(UpdateServer::release("1.3.0", server_.url("/files/x"), "sig", std::nullopt));
    EXPECT_EQ(check()["notes"], nullptr);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Update, FailedChecksAreFoldedIntoTheReplyAndLoggedOncePerCheck) {
    // Nothing listens on the closed port, so each fetch fails. The failure is folded into failed
    // rather than turning the command into an error.
    start({closed_endpoint()});
    EXPECT_EQ(check(), kFailed);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);  // check() asks twice
    EXPECT_THAT(lines[0], testing::StartsWith("обновления: проверка не удалась: the update manifest cannot be fetched"));
    // curl's text names how long the refused connect took, which differs between the two asks.
    auto without_time = [](const std::string& line) {
        return std::regex_replace(line, std::regex("after [0-9]+ ms"), "after N ms");
    };
    EXPECT_EQ(without_time(lines[0]), without_time(lines[1]));
}

TEST_F(Update, UnreadableAndHostileManifestsFailTheCheck) {
    start();
    struct Case {
        std::string body;
        int status;
        const char* logged;
    } cases[] = {
        {"{\"version\": ", 200, "the update manifest is not JSON"},
        {"{\"version\": \"1.3.0\"}", 200, "the update manifest has no download for linux-"},
        {"maintenance", 503, "the update server answered with status: 503 Service Unavailable"},
        {std::string(3 << 20, '['), 200, "larger than"},
    };
    // The cases are cut-off JSON, a manifest with no download for this Linux target, a 503 answer,
    // and a 3 MiB body refused for its size. The log is emptied before each case, so the one line
    // counted belongs to that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        support::write_file(log_.path(), "");
        server_.manifest_text(c.body, c.status);
        harness::Outcome o = h_->invoke("check_update");
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.value, kFailed);
        auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], testing::StartsWith("обновления: проверка не удалась: "));
        EXPECT_THAT(lines[0], testing::HasSubstr(c.logged));
    }
}

TEST_F(Update, AnUpdaterThatCannotBeBuiltFailsBothCommands) {
    // An http endpoint cannot be used, so no updater exists. The check logs why and reports
    // failed; install returns the same reason as its error and logs nothing.
    start({"http://127.0.0.1:1/updates/{{target}}-{{arch}}.json"});
    EXPECT_EQ(check(), kFailed);
    EXPECT_THAT(log_.lines().at(0), testing::StartsWith("обновления: апдейтер недоступен: the update endpoint is not"));
    support::write_file(log_.path(), "");
    EXPECT_THAT(install_failure(), testing::StartsWith("апдейтер недоступен: the update endpoint is not an https URL"));
    EXPECT_TRUE(log_.lines().empty());
}

// Without APPIMAGE, or with it empty, what runs is the executable, which is not ours to replace.
TEST_F(Update, APackageInstallationIsRefusedWithoutARequest) {
    start();
    offer("new");
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "APPIMAGE empty" : "no APPIMAGE");
        // Each value replaces the fixture's APPIMAGE setting. With either one, the refusal comes
        // before any request reaches the server, and nothing is logged.
        appimage_var_.emplace("APPIMAGE", value);
        EXPECT_EQ(install_failure(), kRefusal);
        EXPECT_TRUE(server_.http().requests().empty());
        EXPECT_TRUE(log_.lines().empty());
    }
}

TEST_F(Update, InstallFailuresBeforeTheDownload) {
    start({closed_endpoint()});
    EXPECT_THAT(install_failure(),
                testing::StartsWith("не удалось проверить обновление: the update manifest cannot be fetched: "));
    // The first harness is destroyed before the second is built with the server's endpoint.
    h_.reset();
    start();
    server_.no_update();
    EXPECT_EQ(install_failure(), "обновлений нет");
    // A manifest holding only the running version gives the no-update answer, and 2 MiB of spaces
    // gives a check failure. None of these failures before the download logs anything or reports
    // progress.
    server_.manifest({{"version", "1.2.1"}});
    EXPECT_EQ(install_failure(), "обновлений нет");
    server_.manifest_text(std::string(2 << 20, ' '));
    EXPECT_THAT(install_failure(), testing::StartsWith("не удалось проверить обновление: "));
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(progress(), json::array());
}

TEST_F(Update, FailedDownloadsAndSignaturesInstallNothing) {
    start();
    // This is about 150 KB of script. The tampered copy differs in one byte at offset 5000 and is
    // served under the signature of the original.
    const std::string bytes = "#!/bin/sh\necho new\n" + std::string(150000, 'n');
    std::string tampered = bytes;
    tampered[5000] = '!';
    support::HttpServer plain;
    // A plain-HTTP server offers the same bytes. It must get no request, so a redirect to it is
    // refused before it is followed.
    plain.get("/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/x"); });
    plain.start();
    struct Case {
        const char* name;
        support::UpdateFile file;
        std::string signature;
        std::string redirect_to;
        const char* error;
    } cases[] = {
        {"404", {.status = 404}, "", "", "Download request failed with status: 404 Not Found"},
        {"another key", {}, other_->sign(bytes), "", "the update's signature is not valid: the signature was made "
                                                     "with another key"},
        {"tampered", {.body = tampered}, "", "", "the update's signature is not valid: the signature does not "
                                                 "match the file"},
        {"truncated", {.piece = 40000, .cut_after = 80000}, "", "", "the update cannot be downloaded: "},
        {"redirect to http", {}, "", plain.url("/x"), "the update cannot be downloaded: "},
    };
    // In the truncated case, the file comes in 40000-byte pieces and is cut after 80000 of about
    // 150000 bytes. Each case starts with an empty log and progress list. It must end with only
    // the install-start line logged, the old file intact and nothing left beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(log_.path(), "");
        h_->eval("progress.length = 0");
        std::string url = offer(bytes, c.file, c.signature);
        if (!c.redirect_to.empty())
            server_.manifest(UpdateServer::release("1.3.0", server_.redirect("away", c.redirect_to), key_->sign(bytes)));
        EXPECT_THAT(install_failure(), testing::StartsWith(std::string("не удалось поставить обновление: ") + c.error));
        EXPECT_EQ(log_.lines(), std::vector<std::string>{"обновления: ставим 1.3.0"});
        EXPECT_EQ(support::read_file(appimage_), "old program");
        EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
        if (std::string(c.name) == "tampered") {
            // Every chunk was announced, the whole file included, before the check refused it.
            json p = progress();
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(p.back(), json({{"downloaded", bytes.size()}, {"total", bytes.size()}}));
        }
    }
    EXPECT_TRUE(plain.requests().empty());
}

// A download delivers a chunk of at most 16 KiB at a time; the page hears of them at most
// about ten times a second, from the first chunk on, and always hears the last numbers.
TEST_F(Update, ProgressReachesThePageAtMostTenTimesASecondAndEndsWithTheWholeFile) {
    start();
    // 8 MiB arrives in 512 chunks of 16 KiB, far more than the page may hear of, so the limit on
    // events is what keeps the count down.
    const std::string big = std::string(8 << 20, 'z');
    const std::string small = std::string(200000, 'z');
    struct Case {
        const char* name;
        const std::string& bytes;
        support::UpdateFile file;
        std::uint64_t total;
    } cases[] = {
        {"fast, with Content-Length", big, {}, big.size()},
        {"fast, chunked, no Content-Length", big, {.content_length = false}, 0},
        {"in pieces, with Content-Length", small, {.piece = 40000, .pause = 30ms}, small.size()},
        {"in pieces, no Content-Length", small, {.content_length = false, .piece = 40000, .pause = 30ms}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h_->eval("progress.length = 0");
        // Signed by another key: the download runs to its end and nothing is installed.
        offer(c.bytes, c.file, other_->sign(c.bytes));
        // The time is taken around the whole command, so the bound is generous: a command that
        // took 350 ms may show at most 2 + 3 = 5 events.
        auto began = std::chrono::steady_clock::now();
        install_failure();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        json p = progress();
        ASSERT_GE(p.size(), 2u);  // the first chunk at once, the last at the end
        // Apart from the first and the last, one per 100 ms of the whole command at most.
        EXPECT_LE(p.size(), 2 + static_cast<std::size_t>(took.count() / 100)) << took.count() << " ms";
        // The first event comes before the file is complete, so progress starts with the first
        // chunk.
        EXPECT_LT(p[0]["downloaded"].get<std::uint64_t>(), c.bytes.size());
        std::uint64_t last = 0;
        for (const auto& e : p) {
            // nlohmann::json keeps keys sorted, so this checks that no key sorting before
            // downloaded is present. The order the page sees is checked after the loop through
            // Object.keys.
            EXPECT_EQ(json(e.items().begin().key()), "downloaded");
            EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
            last = e["downloaded"];
            // Without Content-Length, the total is 0 in every event.
            EXPECT_EQ(e["total"], c.total);
        }
        // The last event always carries the full size.
        EXPECT_EQ(last, c.bytes.size());
    }
    EXPECT_EQ(h_->call("return Object.keys(progress[0]).join(',');"), "downloaded,total");
}

// The page stops an install by calling the command again with "cancel": wherever the install
// is (asking for the manifest, receiving a trickle, waiting on a server that sends nothing)
// it ends at once, with nothing left beside the AppImage; the stop does not outlive it.
TEST_F(Update, AStopEndsTheInstallWhereverItIsAndLeavesNothing) {
    start();
    const std::string bytes(1 << 20, 'n');
    // Release's destructor opens the stalled server's gate on every way out of the test, including
    // an assertion's early return.
    auto stalled = std::make_shared<support::Gate>();
    struct Release {
        std::shared_ptr<support::Gate> gate;
        ~Release() { gate->open(); }
    } release{stalled};
    struct Case {
        const char* name;
        support::UpdateFile file;
        std::chrono::milliseconds manifest_delay;
        bool downloads;  // the stop comes once the partial file is there, else during the check
    } cases[] = {
        {"a byte every 0.4 s", {.piece = 1, .pause = 400ms}, 0ms, true},
        {"a server that stops sending", {.piece = 4096, .hold = stalled, .hold_at = 8192}, 0ms, true},
        {"a slow manifest", {}, support::scaled(20s), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(log_.path(), "");
        h_->eval("progress.length = 0");
        // Signed by the other key, so an install the stop missed still ends without replacing the
        // file.
        offer(bytes, c.file, other_->sign(bytes));
        server_.manifest_delay(c.manifest_delay);
        // These counts are taken before the install, so the slow-manifest case can see a new
        // manifest request and no new download.
        std::size_t asked = server_.manifest_requests().size();
        std::size_t downloads = server_.file_requests("new.AppImage").size();
        // The install is started without awaiting, so the stop can be sent while it is pending;
        // window.answer records how it ended.
        h_->call("window.answer = null; shellBridge.invoke('install_update').then(v => answer = 'resolved ' + v,"
                 " e => answer = 'rejected ' + e); return 0;");
        if (c.downloads) {
            // Two names in the directory mean the partial download exists beside the AppImage.
            ASSERT_TRUE(h_->wait_until([&] { return directory().size() == 2 && !progress().empty(); }));
        } else {
            ASSERT_TRUE(h_->wait_until([&] { return server_.http().requests().size() > 0 &&
                                                    server_.manifest_requests().size() > asked; }));
        }
        auto stopped_at = std::chrono::steady_clock::now();
        harness::Outcome stop = h_->invoke("install_update", {{"cancel", true}});
        EXPECT_TRUE(stop.ok) << stop.error;
        EXPECT_EQ(stop.value, nullptr);
        ASSERT_TRUE(h_->wait_until([&] { return !h_->eval("answer").is_null(); }, 5s)) << "the install goes on";
        // The stopped install must answer within three scaled seconds, well before a slow manifest
        // or the held server would let it end.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, support::scaled(3s));
        EXPECT_EQ(h_->eval("answer"), "rejected обновление остановлено");
        EXPECT_EQ(support::read_file(appimage_), "old program");
        EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
        // The install-start line is logged only once the download begins; a stop during the check
        // leaves the log empty.
        EXPECT_EQ(log_.lines(), c.downloads ? std::vector<std::string>{"обновления: ставим 1.3.0"}
                                            : std::vector<std::string>{});
        if (!c.downloads) {
            EXPECT_EQ(server_.file_requests("new.AppImage").size(), downloads);
        }
        // Reset so the next manifest comes at once.
        server_.manifest_delay(0ms);
    }

    // A stop with no install under way changes nothing; the next install runs to its end.
    EXPECT_TRUE(h_->invoke("install_update", {{"cancel", true}}).ok);
    offer(bytes, {}, other_->sign(bytes));
    EXPECT_THAT(install_failure(), testing::StartsWith("не удалось поставить обновление: the update's signature"));
    // cancel is checked as a boolean before anything else happens.
    EXPECT_EQ(h_->invoke("install_update", {{"cancel", "yes"}}).error,
              "invalid args `cancel` for command `install_update`: expected a boolean, found a string");
    EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
}

// A good update ends the process, so it runs in a child of its own (UpdateChild.Install)
// against this test's server and AppImage.
TEST_F(Update, AGoodUpdateReplacesTheAppImageAndStartsIt) {
    support::TempDir marker_dir;
    std::filesystem::path marker = marker_dir / "ran";
    // The new program is a script that writes $0 and $# to the marker, so the expected text shows
    // it was started from the AppImage's path with no arguments.
    const std::string bytes = "#!/bin/sh\necho \"new $0 $#\" > '" + marker.string() + "'\n";
    offer(bytes, {.piece = 16});
    // The child runs UpdateChild.Install with the endpoint and public key in its environment. The
    // parent then checks its exit status, the replaced file, its 0755 mode, a directory with
    // nothing else, and exactly one download.
    int status = support::run_test_in_child(
        "UpdateChild.Install",
        {{{"UPDATE_CHILD_ENDPOINT", server_.endpoint()}, {"UPDATE_CHILD_PUBKEY", key_->public_key()}}, {}});
    EXPECT_EQ(status, 0);
    // The wait's result is not checked here; the next comparison reports an empty marker.
    support::wait_for([&] { return !support::read_file(marker).empty(); }, 5s);
    EXPECT_EQ(support::read_file(marker), "new " + appimage_.string() + " 0\n");
    EXPECT_EQ(support::read_file(appimage_), bytes);
    EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
    struct stat st {};
    stat(appimage_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(server_.file_requests("new.AppImage").size(), 1u);
}

TEST(UpdateChild, Install) {
    const char* endpoint = std::getenv("UPDATE_CHILD_ENDPOINT");
    // Run on its own, this test does nothing; it only works inside the child that the Update test
    // starts.
    if (!endpoint) GTEST_SKIP() << "run by Update.AGoodUpdateReplacesTheAppImageAndStartsIt";
    support::AppLog log;
    harness::Options o;
    o.handler = app::dispatch_command;
    o.adjust = [&](shell::Context& c) {
        c.updater = shell::UpdaterSettings{{endpoint}, std::getenv("UPDATE_CHILD_PUBKEY")};
    };
    harness::Harness h(assets::gui_page_assets(), o);
    h.call("window.progress = []; await shellBridge.listen('update-progress', e => progress.push(e.payload));"
           "shellBridge.invoke('install_update').then(v => window.answer = 'resolved ' + v,"
           " e => window.answer = 'rejected ' + e); return 0;");
    // A successful install asks the app to exit with code 0 and never resolves or rejects the
    // page's call; the answer is printed only to explain a failure.
    bool exiting = h.wait_until([&] { return h.app().exit_requested(); }, 30s);
    EXPECT_TRUE(exiting) << h.eval("window.answer");
    EXPECT_EQ(h.app().exit_code(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"обновления: ставим 1.3.0"});
    h.spin(100ms);
    EXPECT_EQ(h.eval("window.answer"), nullptr);  // the command never answers
    EXPECT_GE(h.eval("progress.length").get<int>(), 2);
    // The install's task waits for the end of the process; do not unwind around it.
    std::fflush(nullptr);
    // _exit skips flushing stdio buffers, which the line before does instead. Status 1 on any
    // failure is what the parent's status check sees.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
