// The page's http, load_subscription, connect and disconnect through the real bridge of the
// real shell with setup_app and dispatch_command, under Xvfb: a subscription of two
// configurations towards a stand-in VPN server on loopback, a connect in proxy mode with
// traffic through the system proxy, the disconnect, the order of the engine's calls, and a
// load of many calls at once.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"
#include "gui_page_assets.hpp"
#include "shell/bridge.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/proc_memory.hpp"
#include "support/raw_peer.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"
#include "tests/app/app_harness.hpp"
#include "tests/shell/harness.hpp"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The core directory is found under APPDIR's resource directory: the stand-in core there.
class CoreUnderAppdir {
public:
    // Links xray from the support files into usr/lib/velmora-vpn/core under a fresh APPDIR, the
    // directory the start banner names as where the core is looked for.
    CoreUnderAppdir() {
        std::filesystem::path core = dir_.path() / "usr/lib/velmora-vpn/core";
        std::filesystem::create_directories(core);
        std::filesystem::create_symlink(support::support_file("xray"), core / "xray");
    }

private:
    // dir_ is declared before appdir_, so the directory exists when APPDIR is set. Destruction
    // runs in reverse, so APPDIR is restored before the directory is removed.
    support::TempDir dir_{"velmora-appdir"};
    support::EnvVar appdir_{"APPDIR", dir_.path().c_str()};
};

using app_test::app_log;
using app_test::program;

// Everything the program meets, made before the shell starts its threads.
class Bridge : public ::testing::Test {
protected:
    // The subscription server answers /sub with two vmess configurations, both pointing at the
    // local vpn server and differing only in name. This gives connect two distinct entries, index
    // 0 and index 1.
    Bridge() {
        sub.get("/sub", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(support::subscription_body({support::vmess_config(vpn, "Амстердам"),
                                                        support::vmess_config(vpn, "Франкфурт")}),
                            "text/plain");
        });
        sub.start();
        // log_start is taken after every member, the harness included, is built, so start-up lines
        // are skipped. A log that cannot be measured counts as size 0, so all of it is read.
        std::error_code ec;
        log_start = std::filesystem::file_size(app_log(), ec);
        if (ec) log_start = 0;
    }

    // The hwid is sent with the load; the first test checks that it arrives as the x-hwid header.
    harness::Outcome load() { return h.invoke("load_subscription", {{"url", sub.url("/sub")}, {"hwid", "hw-test"}}); }
    // Gives an empty string when the answer has no state, so a failed status shows as a mismatch
    // instead of throwing.
    std::string state() { return h.invoke("status").value.value("state", ""); }
    // Lines of app.log written since this test began (every test of the file shares it).
    std::vector<std::string> log_lines_with(const std::string& part) {
        std::vector<std::string> out;
        std::ifstream in(app_log());
        // Seeking past log_start skips lines from earlier tests of this file, which write to the
        // same app.log.
        in.seekg(static_cast<std::streamoff>(log_start));
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    // The members are built in declaration order: environment and desktop first, then core and
    // servers, and the harness last. This way the shell finds everything in place, and on
    // destruction it stops before them.
    support::NoProxyEnv no_proxy;
    support::DesktopSandbox desk;
    CoreUnderAppdir core;
    support::VmessServer vpn;
    support::HttpServer sub;
    support::LoopbackHttpServer site;
    harness::Harness h{assets::gui_page_assets(), program()};
    std::uintmax_t log_start = 0;
};

// A connect before any load is refused. After loading, connecting to index 1 must log the second
// name and set the desktop proxy to manual. A fetch through that proxy must reach the site via the
// vpn server, and disconnect must restore mode none.
TEST_F(Bridge, LoadsConnectsCarriesTrafficThroughTheSystemProxyAndDisconnects) {
    harness::Outcome early = h.invoke("connect", {{"index", 0}, {"tun", false}});
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, "сервер не выбран");

    harness::Outcome loaded = load();
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.value, json::parse(R"([{"index":0,"name":"Амстердам","transport":"tcp"},)"
                                        R"({"index":1,"name":"Франкфурт","transport":"tcp"}])"));
    EXPECT_EQ(sub.requests().back().header("x-hwid"), "hw-test");

    harness::Outcome connected = h.invoke("connect", {{"index", 1}, {"tun", false}});
    ASSERT_TRUE(connected.ok) << connected.error;
    EXPECT_TRUE(connected.value.is_null());
    EXPECT_THAT(log_lines_with("подключение: "), ElementsAre("подключение: сервер «Франкфурт», режим прокси"));
    harness::Outcome st = h.invoke("status");
    EXPECT_EQ(st.value["state"], "connected");
    EXPECT_EQ(st.value["mode"], "proxy");

    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
    std::string port = desk.gsettings_get("org.gnome.system.proxy.http", "port");
    // --noproxy "" overrides any no-proxy list curl would take from the environment, so the
    // loopback request is sent through the given proxy.
    auto fetched = engine::run_stdout("curl", {"-s", "--max-time", "15", "--noproxy", "", "--proxy",
                                               "http://127.0.0.1:" + port,
                                               "http://127.0.0.1:" + std::to_string(site.port()) + "/through"});
    EXPECT_EQ(fetched, "hello from /through");
    EXPECT_THAT(site.paths(), ElementsAre("/through"));
    // The vpn server's access log proves the request went through the tunnel and not straight to
    // the site.
    EXPECT_TRUE(vpn.wait_access_to(site.port(), 5000)) << vpn.access_log();

    harness::Outcome off = h.invoke("disconnect");
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_TRUE(off.value.is_null());
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(desk.gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
    // A disconnect with nothing connected still answers null without error.
    EXPECT_TRUE(h.invoke("disconnect").ok);  // nothing connected: null again
}

// Two connects are sent together. While they run, status is polled every 20 ms and must never
// report connecting. A connect and a disconnect 30 ms apart must then be answered in the order
// sent. note supplies both handlers, so a rejection is recorded with its message and spoils the
// order.
TEST_F(Bridge, EngineCallsAnswerInTheOrderSentAndStatusNeverSeesConnecting) {
    ASSERT_TRUE(load().ok);
    json seen = h.call(R"(
        const order = [], states = [];
        const note = (name) => [() => order.push(name), (e) => order.push(name + ': ' + e)];
        const calls = [
            shellBridge.invoke('connect', {index: 0, tun: false}).then(...note('connect 0')),
            shellBridge.invoke('connect', {index: 1, tun: false}).then(...note('connect 1')),
        ];
        let done = false;
        Promise.all(calls).then(() => { done = true; });
        while (!done) {
            states.push((await shellBridge.invoke('status')).state);
            await new Promise(r => setTimeout(r, 20));
        }
        const c = shellBridge.invoke('connect', {index: 0, tun: false}).then(...note('connect again'));
        await new Promise(r => setTimeout(r, 30));
        const d = shellBridge.invoke('disconnect').then(...note('disconnect'));
        await Promise.all([c, d]);
        states.push((await shellBridge.invoke('status')).state);
        return {order, states};
    )");
    // An answer out of sending order, or a rejected call, changes this list.
    EXPECT_EQ(seen["order"], json::parse(R"(["connect 0","connect 1","connect again","disconnect"])"));
    EXPECT_THAT(seen["states"].get<std::vector<std::string>>(), ::testing::Not(::testing::Contains("connecting")));
    EXPECT_EQ(seen["states"].back(), "disconnected");
    EXPECT_THAT(log_lines_with("подключение: "),
                ElementsAre("подключение: сервер «Амстердам», режим прокси", "подключение: сервер «Франкфурт», режим прокси",
                            "подключение: сервер «Амстердам», режим прокси"));
}

TEST_F(Bridge, HttpAnswersThePageWithStatusAndBodyOrOneOfItsTexts) {
    support::HttpServer api;
    api.post("/api/x", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 401;
        res.set_content("token " + req.get_header_value("x-token") + " body " + req.body, "application/json");
    });
    api.start();
    // /none has no handler, so the server answers with an error status. The answer still has
    // exactly the keys status and body.
    EXPECT_EQ(h.call("return Object.keys(await shellBridge.invoke('http', {request: {method: 'get', url: " +
                     json(api.url("/none")).dump() + "}})).join(',');"),
              "status,body");
    // The header is sent as X-Token and read as x-token, because header names are
    // case-insensitive. A 401 comes back as a successful answer carrying its status, not as an
    // error.
    harness::Outcome r = h.invoke("http", {{"request", {{"method", "post"}, {"url", api.url("/api/x")},
                                                        {"headers", {{"X-Token", "t1"}}}, {"body", "{}"}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json({{"status", 401}, {"body", "token t1 body {}"}}));
    // Exactly one request reached the server, so the 401 was not retried.
    EXPECT_EQ(api.requests_to("/api/x").size(), 1u);

    struct Case {
        json request;
        std::string error;
    } cases[] = {
        {{{"method", "GE T"}, {"url", api.url("/")}}, "неизвестный метод запроса"},
        {{{"method", "GET"}, {"url", "ftp://127.0.0.1/"}}, "нет соединения с сервером. Проверьте интернет."},
        {{{"url", api.url("/")}}, "invalid args `request` for command `http`: missing field `method`"},
        {json::array({"GET"}), "invalid args `request` for command `http`: invalid length 1, expected an array of 2 to 4 elements"},
    };
    for (const auto& c : cases) {
        harness::Outcome o = h.invoke("http", {{"request", c.request}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error);
    }
    // A subscription server's error status becomes an error message that carries the status code.
    harness::Outcome refused = h.invoke("load_subscription", {{"url", api.url("/missing")}, {"hwid", ""}});
    EXPECT_EQ(refused.error, "сервер подписки ответил 404");
}

// Bodies of every byte reach the page exactly: as UTF-8 text, each invalid sequence one
// U+FFFD, whether the answer goes in one piece or in many, and whatever falls at a cut.
TEST_F(Bridge, HttpBodiesOfAnyCharactersReachThePageAsTheyCame) {
    // every_byte is 512 bytes, with each byte value placed after an 'a'.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += {'a', static_cast<char>(b)};
    const std::size_t n = shell::kAnswerPieceBytes;
    // Letters for two pieces and a bit, with these bytes where the first cut would fall.
    auto across_a_cut = [&](const std::string& bytes, std::size_t before) {
        std::string text(2 * n + 64, 'x');
        text.replace(n - before, bytes.size(), bytes);
        return text;
    };
    // The bytes come from a xorshift generator with a fixed seed, so every run sends the same
    // body. At 2n + 5 bytes, the answer spans three pieces.
    std::string random(2 * n + 5, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : random) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    const std::vector<std::string> bodies = {
        "\" \\ \\\" \\u0041 \x01\x02\x1f\n\r\t \u2028\u2029 </script> ' ` ${x} ъ \U0001F600",
        std::string("a\0b", 3),
        std::string("\0\x01" "0\x01" "1\x01\0", 8),
        std::string(5, '\0'),
        "\x01" "0\x01" "1",
        "a\xff" "b\xc3",
        every_byte,
        // Broken sequences: overlong, surrogate, past U+10FFFF, cut short, stray continuations.
        "\xC0\x80|\xE0\x80\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF0\x9F\x98|\xE2\x82|\x80\xBF\x80|\xFE\xFF|\xC3",
        "\xEF\xBB\xBF" "a byte-order mark first",
        std::string("\xEF\xBB\xBF" "and a NUL\0", 14),
        across_a_cut("\xE2\x82\xAC", 1),                       // a character across the cut
        across_a_cut("\xF0\x9F\x98\x80", 2),
        across_a_cut("\xF0\x9F\x98" "a", 1),                   // a short one across it
        across_a_cut(std::string(9, '\x80'), 4),               // a run of continuing bytes
        across_a_cut(std::string("\0\0", 2), 1),               // NULs on both sides
        across_a_cut(std::string("\xEF\xBB\xBF" "after the cut\0", 14), 0),  // a coded piece's mark
        random,
        "",
    };
    // Each request's path "/i" picks bodies[i]. The index is read from after "GET /" up to the
    // next space.
    support::RawPeer peer([&](support::RawConnection& c) {
        std::string req = c.read_request();
        std::size_t i = std::stoul(req.substr(std::strlen("GET /"), req.find(' ', 4) - std::strlen("GET /")));
        c.send(support::RawPeer::reply(200, bodies.at(i)));
    });
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        harness::Outcome r = h.invoke("http", {{"request", {{"method", "GET"}, {"url", peer.url("/" + std::to_string(i))}}}});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.value.is_object() && r.value["body"].is_string()) << i;
        EXPECT_EQ(r.value["status"], 200) << i;
        // Compared whole but reported short: some are megabytes long.
        EXPECT_TRUE(r.value["body"].get<std::string>() == engine::lossy_utf8(bodies[i]))
            << i << ": " << r.value["body"].get<std::string>().size() << " bytes, "
            << engine::lossy_utf8(bodies[i]).size() << " expected";
        EXPECT_EQ(h.call("const r = await shellBridge.invoke('http', {request: {method: 'GET', url: " +
                         json(peer.url("/" + std::to_string(i))).dump() + "}}); return Object.keys(r).join(',');"),
                  "status,body");
    }
}

// ----- load -----

int thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Counts every entry of /proc/self/fd, "." and ".." included. The offset is the same for every
// call, so differences still hold.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Bridge, LoadManyCallsAtOnceAllAnswerAndLeaveNothingBehind) {
    // A raw peer rather than cpp-httplib: its listen backlog of 5 would drop connections of a
    // burst this size and leave them to the client's SYN retries.
    support::RawPeer slow([](support::RawConnection& c) {
        std::string req = c.read_request();
        // The one-second pause keeps all 200 connections open at once. An empty request or a
        // failed pause ends that connection without a reply.
        if (req.empty() || !c.pause(1s)) return;
        std::string n = req.substr(std::strlen("GET /slow/"), req.find(' ', 4) - std::strlen("GET /slow/"));
        c.send(support::RawPeer::reply(200, "reply " + n));
    });
    // Spinning first lets start-up work settle before the baseline is taken.
    h.spin(500ms);
    const int idle_threads = thread_count();
    const int idle_fds = open_fds();
    const double idle_rss = support::resident_mib(getpid());

    // A failed call becomes text, so it shows in the per-index comparison rather than rejecting
    // the whole Promise.all.
    json replies = h.call("const base = " + json(slow.url("/slow/")).dump() + R"(;
        const all = [];
        for (let i = 0; i < 200; i++)
            all.push(shellBridge.invoke('http', {request: {method: 'GET', url: base + i}})
                         .then(r => r.status + ' ' + r.body, e => 'failed: ' + e));
        return await Promise.all(all);
    )");
    ASSERT_EQ(replies.size(), 200u);
    // Each reply must carry its own index, so no answer reached another caller.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(replies[i], "200 reply " + std::to_string(i));

    // Every task thread and connection goes once its answer is out. The margins are for the
    // shell and WebKit, which open a few of their own under load; a leak would be one per call.
    EXPECT_TRUE(h.wait_until([&] { return thread_count() <= idle_threads + 8 && open_fds() <= idle_fds + 16; }, 10s))
        << "threads " << idle_threads << " -> " << thread_count() << ", fds " << idle_fds << " -> " << open_fds();
#ifndef __SANITIZE_ADDRESS__  // ASan keeps freed memory in quarantine: its RSS says nothing of leaks
    EXPECT_LT(support::resident_mib(getpid()) - idle_rss, 64)
        << "RSS " << idle_rss << " MiB -> " << support::resident_mib(getpid()) << " MiB";
#else
    (void)idle_rss;
#endif
}

TEST_F(Bridge, LoadFiftySubscriptionLoadsAtOnceLeaveOneWholeList) {
    // Two lists of 5000 servers that differ only in name prefix.
    const std::string body_a = support::base64(support::many_servers_json(5000), true);
    std::string json_b = support::many_servers_json(5000);
    // 13 is the UTF-8 length of "Сервер ": six two-byte letters and a space.
    for (std::size_t at = 0; (at = json_b.find("Сервер ", at)) != std::string::npos; at += 1) json_b.replace(at, 13, "Узел ");
    const std::string body_b = support::base64(json_b, true);
    support::RawPeer big([&](support::RawConnection& c) {
        std::string req = c.read_request();
        if (!req.empty()) c.send(support::RawPeer::reply(200, req.starts_with("GET /a ") ? body_a : body_b));
    });

    // Even and odd loads alternate between the two lists. Each answer must hold all 5000 entries,
    // indexed 0 to 4999, named with its own list's prefix and numbered from 1.
    json summary = h.call("const a = " + json(big.url("/a")).dump() + ", b = " + json(big.url("/b")).dump() + R"(;
        const all = [];
        for (let i = 0; i < 50; i++)
            all.push(shellBridge.invoke('load_subscription', {url: i % 2 ? b : a, hwid: 'h' + i}).then(items => {
                const prefix = i % 2 ? 'Узел ' : 'Сервер ';
                const whole = items.length === 5000 &&
                    items.every((it, k) => it.index === k && it.name === prefix + (k + 1) && it.transport === 'tls · ws');
                return whole ? 'whole' : 'broken';
            }, e => 'failed: ' + e));
        return await Promise.all(all);
    )");
    ASSERT_EQ(summary.size(), 50u);
    for (const auto& s : summary) EXPECT_EQ(s, "whole");

    // Whichever load finished last, the stored list must be one whole list. Its prefix is taken
    // from the first entry, and every entry must then match it.
    auto state = h.handle().state<app::AppState>();
    // The mutex is held while reading, because the shell's threads write servers under it.
    std::lock_guard lock(state->servers_mutex);
    ASSERT_EQ(state->servers.size(), 5000u);
    const std::string prefix = state->servers[0].name.starts_with("Узел") ? "Узел " : "Сервер ";
    for (std::size_t k = 0; k < state->servers.size(); ++k) ASSERT_EQ(state->servers[k].name, prefix + std::to_string(k + 1));
}

}  // namespace
