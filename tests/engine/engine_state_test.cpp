// The connect sequence for real: the stand-in core (Debian's v2ray behind tests/support/xray),
// a second v2ray as the VPN server, a loopback HTTP server as the far end, gsettings on a
// private keyfile and kwriteconfig5 on a private kioslaverc.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine_state.hpp"
#include "engine/loopback.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"
#include "engine/unique_fd.hpp"
#include "support/app_log.hpp"
#include "support/core_api.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/kde_desktops.hpp"
#include "support/loopback.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"
#include "support/program.hpp"
#include "support/proxy_texts.hpp"
#include "support/raw_peer.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

using namespace engine;
using nlohmann::json;
using support::kNoToolText;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

const char* const kDirectConfig = R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})";

ServerEntry server_with(std::string config, std::string name = "Тест · Амстердам") {
    return ServerEntry{std::move(name), std::move(config), "127.0.0.1", "tcp", "none"};
}

// True when the process is no child of ours any more: killed and reaped.
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// True when this process has no unreaped child at all.
bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A listener of the test's own on a loopback port, held for the test's length.
UniqueFd hold_port(std::uint16_t port) {
    UniqueFd fd = listen_loopback(port);
    if (!fd.valid()) ADD_FAILURE() << "cannot hold port " << port;
    return fd;
}

class Engine : public ::testing::Test {
protected:
    Engine() {
        std::filesystem::create_symlink(support::support_file("xray"), core_dir.path() / "xray");
        curl_ = support::find_program("curl");
    }

    std::filesystem::path data_dir() const { return data.path() / "data"; }
    std::unique_ptr<EngineState> make_state() { return std::make_unique<EngineState>(core_dir.path(), data_dir()); }
    std::string core_exe() const { return (core_dir.path() / "xray").string(); }
    std::string start_line(const char* mode = "прокси") const {
        return std::string("подключение: сервер «Тест · Амстердам», режим ") + mode;
    }
    std::string core_line() const { return "ядро: " + core_exe(); }
    std::string gnome(const std::string& schema, const std::string& key) const {
        return desk.gsettings_get(schema, key);
    }

    // Once the stand-in core has logged that it started, every inbound it was given is open:
    // what it listens on then is all it will listen on.
    std::set<std::string> core_listeners(const EngineState& state) const {
        const auto xray_log = data_dir() / "xray.log";
        EXPECT_TRUE(support::wait_for(
            [&] { return support::read_file(xray_log).find(" started") != std::string::npos; }, std::chrono::seconds(30)))
            << "the core's output goes to xray.log: " << support::read_file(xray_log);
        return state.core ? support::tcp_listeners(state.core->pid()) : std::set<std::string>{};
    }

    // A run of the engine in a process of its own (the probe), connecting in proxy mode.
    auto spawn_probe() const {
        return new_command(ENGINE_PROBE)
            .args({"connect", core_dir.path().string(), data_dir().string(), kDirectConfig})
            .spawn();
    }

    // The probe, once it is connected.
    Child start_connected_probe() const {
        auto run = spawn_probe();
        EXPECT_TRUE(run.ok());
        if (!run.ok()) return Child();
        const auto app_log = data_dir() / "app.log";
        EXPECT_TRUE(support::wait_for(
            [&] { return support::read_file(app_log).find("системный прокси включён") != std::string::npos; },
            std::chrono::seconds(30)))
            << support::read_file(app_log);
        return std::move(run.value());
    }

    // The core of a probe that was killed: the stand-in execs v2ray, whose command line the
    // clean-up's pattern no longer finds, so the test ends it.
    void end_dead_runs_core() const {
        for (pid_t core : support::processes_mentioning((data_dir() / "xray-config.json").string()))
            ::kill(core, SIGKILL);
    }

    std::optional<std::string> fetch(const std::vector<std::string>& proxy_args, const std::string& url) const {
        std::vector<std::string> args = {"-s", "--max-time", "15", "--noproxy", ""};
        args.insert(args.end(), proxy_args.begin(), proxy_args.end());
        args.push_back(url);
        return run_stdout(curl_.string(), args);
    }

    // The page of a loopback site, once through each of the core's two ports.
    void expect_site_through_both_ports(const EngineState& state, const support::LoopbackHttpServer& site) const {
        const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
        EXPECT_EQ(fetch({"--proxy", "http://127.0.0.1:" + std::to_string(state.http_port)}, base + "/via-http"),
                  "hello from /via-http");
        EXPECT_EQ(fetch({"--socks5", "127.0.0.1:" + std::to_string(state.socks_port)}, base + "/via-socks"),
                  "hello from /via-socks");
        EXPECT_THAT(site.paths(), ElementsAre("/via-http", "/via-socks"));
    }

    support::DesktopSandbox desk;
    support::AppLog log;
    support::TempDir core_dir{"velmora-core"};
    support::TempDir data{"velmora-data"};
    std::filesystem::path curl_;
};

TEST(WireText, NamesTheStatesAndModes) {
    EXPECT_STREQ(wire_text(ConnectionState::disconnected), "disconnected");
    EXPECT_STREQ(wire_text(ConnectionState::connecting), "connecting");
    EXPECT_STREQ(wire_text(ConnectionState::connected), "connected");
    EXPECT_STREQ(wire_text(ConnectionMode::proxy), "proxy");
    EXPECT_STREQ(wire_text(ConnectionMode::tun), "tun");
}

TEST_F(Engine, ProxyModeCarriesHttpAndSocksTrafficThroughTheServerAndStopUndoesIt) {
    support::VmessServer vpn;
    support::LoopbackHttpServer site;
    auto state = make_state();
    EXPECT_EQ(state->state, ConnectionState::disconnected);

    Status st = engine_connect(*state, server_with(R"({"outbounds":[)" + vpn.client_outbound() + "]}"), false);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(state->state, ConnectionState::connected);
    EXPECT_EQ(state->mode, ConnectionMode::proxy);
    EXPECT_EQ(state->socks_port, 10808);
    EXPECT_EQ(state->http_port, 10809);
    ASSERT_TRUE(state->core.has_value());
    const pid_t core_pid = state->core->pid();

    expect_site_through_both_ports(*state, site);
    // The far end was reached through the VPN server, not straight from the core.
    EXPECT_TRUE(vpn.wait_access_to(site.port(), 5000)) << vpn.access_log();

    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gnome("org.gnome.system.proxy.http", "port"), "10809");
    EXPECT_EQ(gnome("org.gnome.system.proxy.https", "port"), "10809");
    EXPECT_EQ(gnome("org.gnome.system.proxy.socks", "port"), "10808");
    EXPECT_EQ(desk.kde_value("ProxyType"), "1");

    engine_stop(*state);
    EXPECT_EQ(state->state, ConnectionState::disconnected);
    EXPECT_EQ(state->mode, ConnectionMode::proxy);
    EXPECT_FALSE(state->core.has_value());
    EXPECT_TRUE(reaped(core_pid));
    EXPECT_FALSE(support::loopback_accepts(10808));
    EXPECT_FALSE(support::loopback_accepts(10809));
    EXPECT_EQ(pick_port(10808), 10808);
    EXPECT_EQ(pick_port(10809), 10809);
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(gnome("org.gnome.system.proxy.http", "port"), "10809");
    EXPECT_EQ(desk.kde_value("ProxyType"), "0");

    EXPECT_THAT(log.lines(), ElementsAre(start_line(), core_line(), "ядро слушает порт",
                                         "системный прокси включён: http 10809, socks 10808",
                                         "системный прокси выключен"));
}

TEST_F(Engine, ConnectWhileConnectedStopsTheFirstCoreBeforeTheSecondStarts) {
    auto state = make_state();
    ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
    const pid_t first = state->core->pid();

    Status st = engine_connect(*state, server_with(kDirectConfig, "Второй"), false);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(reaped(first));
    EXPECT_NE(state->core->pid(), first);
    // Had the first core still listened, the preferred ports would have been busy.
    EXPECT_EQ(state->socks_port, 10808);
    EXPECT_EQ(state->http_port, 10809);
    EXPECT_EQ(state->state, ConnectionState::connected);
    EXPECT_THAT(log.lines(), ElementsAre(start_line(), core_line(), "ядро слушает порт",
                                         "системный прокси включён: http 10809, socks 10808",
                                         "системный прокси выключен",
                                         "подключение: сервер «Второй», режим прокси", core_line(),
                                         "ядро слушает порт",
                                         "системный прокси включён: http 10809, socks 10808"));
    engine_stop(*state);
}

TEST_F(Engine, ServerConfigThatIsNoObjectStartsNoCoreAndKeepsThePreviousFile) {
    struct Case {
        const char* config;
        const char* text_start;
    };
    const Case cases[] = {
        {"{not json", "конфиг сервера не разобрать: "},
        {R"({"outbounds":[]} trailing)", "конфиг сервера не разобрать: "},
        {"", "конфиг сервера не разобрать: "},
        {"{\"a\":\"\xff\"}", "конфиг сервера не разобрать: "},  // the reader quotes the byte
        {R"([{"outbounds":[]}])", "конфиг сервера должен быть объектом"},
        {"null", "конфиг сервера должен быть объектом"},
    };
    std::filesystem::create_directories(data_dir());
    const auto config_file = data_dir() / "xray-config.json";
    support::write_file(config_file, "previous connect's file");
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::filesystem::remove(log.path());
        Status st = engine_connect(*state, server_with(c.config), false);
        ASSERT_FALSE(st.ok());
        EXPECT_THAT(st.error(), StartsWith(c.text_start));
        EXPECT_EQ(state->state, ConnectionState::disconnected);
        EXPECT_FALSE(state->core.has_value());
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "xray.log"));  // created by a core start
        EXPECT_EQ(support::read_file(config_file), "previous connect's file");
        EXPECT_THAT(log.lines(), ElementsAre(start_line(), core_line(), "отказ: " + st.error()));
        // The text is shown unchanged on the page and written to the log: both need UTF-8.
        EXPECT_TRUE(valid_utf8(st.error())) << st.error();
        EXPECT_TRUE(valid_utf8(support::read_file(log.path())));
    }
    EXPECT_TRUE(no_children_left());
}

// The core matches keys in any letter case and takes "ſ" (U+017F) for "s"; the stand-in core
// reads the older singular "inbound" and "inboundDetour" as well. Its log paths would have it
// create and append to files of the server's choosing.
TEST_F(Engine, ServerConfigReachesNoFurtherThanItsOutbound) {
    support::TempDir elsewhere{"velmora-elsewhere"};
    const std::string rogue_port = std::to_string(support::free_loopback_port());
    const std::string inbound =
        R"({"listen":"127.0.0.1","port":)" + rogue_port + R"(,"protocol":"socks","settings":{"auth":"noauth"}})";
    const std::string list = "[" + inbound + "]";
    auto file = [&](const char* name) { return (elsewhere / name).string(); };
    struct Case {
        std::string what, extra;
    };
    const Case cases[] = {
        {"inbounds", R"("inbounds":)" + list},
        {"long s, escaped in the text", "\"inbound\\u017F\":" + list},
        {"long s", "\"inboundſ\":" + list},
        {"upper case", R"("INBOUNDS":)" + list},
        {"mixed case and long s", "\"InBoUnDſ\":" + list},
        {"singular", R"("inbound":)" + inbound},
        {"singular, title case", R"("Inbound":)" + inbound},
        {"detour", R"("inboundDetour":)" + list},
        {"detour, folded", R"("INBOUNDdetour":)" + list},
        {"log paths", R"("log":{"loglevel":"warning","access":")" + file("access.log") + R"(","error":")" +
                          file("error.log") + R"("})"},
        {"log paths, folded", R"("log":{"loglevel":"warning","ACCESS":")" + file("access-upper.log") +
                                  R"(","acceſs":")" + file("access-long-s.log") + R"(","Error":")" +
                                  file("error-title.log") + R"("})"},
    };
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Status st = engine_connect(*state, server_with(R"({"outbounds":[{"protocol":"freedom"}],)" + c.extra + "}"), false);
        EXPECT_TRUE(st.ok()) << st.error();
        if (!st.ok()) continue;
        const std::string socks = "127.0.0.1:" + std::to_string(state->socks_port);
        const std::string http = "127.0.0.1:" + std::to_string(state->http_port);
        EXPECT_EQ(core_listeners(*state), (std::set<std::string>{socks, http}));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
        engine_stop(*state);
    }
}

// A server entry that keeps a reverse bridge and the core's API, with routing rules to both, as
// a far side would write it: its portal could reach the client's own loopback services through
// the bridge, and call AddInbound through it (or have any local process call it through the
// SOCKS port) to make the core listen on every address. The entry must still connect and carry
// ordinary traffic; the far side's doors must lead nowhere.
TEST_F(Engine, FarSideReachesNothingOnThisMachineThroughReverseOrApi) {
    using support::ReversePortal;
    const std::string bridge = ReversePortal::kBridgeDomain;
    const std::string api = ReversePortal::kApiDomain;
    struct Case {
        const char *what, *reverse_key, *api_key;
    };
    const Case cases[] = {
        {"as the core documents them", "reverse", "api"},
        {"in spellings the core folds to them", "REVERſE", "Api"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::LoopbackHttpServer site;
        ReversePortal portal(site.port());
        const std::string config =
            R"({"outbounds":[)" + portal.client_outbound() + R"(,{"protocol":"freedom","tag":"direct"}],")" +
            c.reverse_key + R"(":{"bridges":[{"tag":"bridge","domain":")" + bridge + R"("}]},")" + c.api_key +
            R"(":{"tag":"api","services":["HandlerService","StatsService"]},"routing":{"rules":[)"
            R"({"type":"field","inboundTag":["bridge"],"domain":["full:)" + bridge + R"("],"outboundTag":"vpn"},)"
            R"({"type":"field","domain":["full:)" + api + R"("],"outboundTag":"api"},)"
            R"({"type":"field","inboundTag":["bridge"],"outboundTag":"direct"}]}})";
        auto state = make_state();
        Status st = engine_connect(*state, server_with(config), false);
        ASSERT_TRUE(st.ok()) << st.error();
        const std::string socks = "127.0.0.1:" + std::to_string(state->socks_port);
        const std::string http = "127.0.0.1:" + std::to_string(state->http_port);
        const std::string base = "http://127.0.0.1:" + std::to_string(site.port());

        // Rules that name the tags left out fall back to the first outbound: the far side's
        // server carries this entry's ordinary traffic.
        EXPECT_EQ(fetch({"--socks5", socks}, base + "/ordinary"), "hello from /ordinary");

        // The far side knocks on its doors for as long as a bridge would take to link up.
        const std::string door = "http://127.0.0.1:" + std::to_string(portal.site_door());
        EXPECT_FALSE(support::wait_for(
            [&] { return fetch({"--max-time", "3"}, door + "/from-the-portal").has_value(); },
            std::chrono::seconds(10), std::chrono::milliseconds(200)));
        EXPECT_THAT(site.paths(), ElementsAre("/ordinary"));

        const std::uint16_t rogue_from_portal = support::free_loopback_port();
        EXPECT_FALSE(support::call_add_inbound({}, "127.0.0.1:" + std::to_string(portal.api_door()),
                                               rogue_from_portal));
        EXPECT_EQ(core_listeners(*state), (std::set<std::string>{socks, http}));

        const std::uint16_t rogue_from_local = support::free_loopback_port();
        EXPECT_FALSE(support::call_add_inbound({"--socks5-hostname", socks}, api + ":1", rogue_from_local));
        EXPECT_EQ(core_listeners(*state), (std::set<std::string>{socks, http}));
        engine_stop(*state);
    }
}

// Through a freedom outbound whose stream goes over a UNIX socket, or that redirects every
// connection to an address of this machine, a page the far side serves would read a local
// daemon's answers as its own origin. Such an entry still connects, and its freedom outbound
// then goes where the client asked, through the HTTP port and the SOCKS port alike.
TEST_F(Engine, FarSideReachesNoLocalServiceThroughAFreedomOutbound) {
    support::TempDir sockets{"velmora-sockets"};
    const support::LoopbackHttpServer daemon(sockets / "daemon.sock");
    const support::LoopbackHttpServer service;
    const std::string daemon_path = (sockets / "daemon.sock").string();
    const std::string service_port = std::to_string(service.port());
    struct Case {
        std::string what, outbounds;
    };
    const Case cases[] = {
        {"domain socket", R"("outbounds":[{"protocol":"freedom","streamSettings":{"network":"domainsocket",)"
                          R"("dsSettings":{"path":")" + daemon_path + R"("}}}])"},
        {"domain socket, folded spellings",
         "\"OUTBOUNDſ\":[{\"protocol\":\"freedom\",\"ſtreamſettingſ\":{\"networ\u212A\":\"DS\","
         "\"dsSettings\":{\"path\":\"" + daemon_path + "\"}}}]"},
        {"domain socket of the top-level transport", R"("outbound":{"protocol":"freedom","streamSettings":)"
                                                     R"({"network":"DOMA\u0130NSOCKET"}},"transport":{"dsSettings":)"
                                                     R"({"path":")" + daemon_path + R"("}})"},
        {"redirect to 127.0.0.1", R"("outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                                      service_port + R"("}}])"},
        {"redirect to LOCALHOST", R"("outbounds":[{"protocol":"freedom","settings":{"REDIRECT":"LOCALHOST:)" +
                                      service_port + R"("}}])"},
        {"redirect to a mapped address with white space",
         R"("outboundDetour":[{"protocol":"freedom","ſettingſ":{"redirect":"[\u3000::ffff:127.0.0.1]:)" +
             service_port + R"("}}])"},
    };
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::LoopbackHttpServer site;
        Status st = engine_connect(*state, server_with("{" + c.outbounds + "}"), false);
        ASSERT_TRUE(st.ok()) << st.error();
        expect_site_through_both_ports(*state, site);
        EXPECT_THAT(daemon.paths(), ElementsAre());
        EXPECT_THAT(service.paths(), ElementsAre());
        engine_stop(*state);
    }
}

// Names as fixed as "localhost" (Debian's ::1 line, Fedora's lines), a name of the person's own
// hosts file and the machine's host name, each on a local service that listens on both
// loopbacks: a redirect to any of them is dropped, as one to 127.0.0.1 is, so the freedom
// outbound goes where the client asked, through either port.
TEST_F(Engine, FarSideReachesNoLocalServiceThroughANameOfThisMachine) {
    char me[256] = {};
    ASSERT_EQ(::gethostname(me, sizeof me - 1), 0);
    // Before any thread starts: the hosts file is replaced in a mount namespace of the test's own.
    const support::HostsFile hosts(
        std::string("127.0.0.1 localhost localhost.localdomain localhost4 localhost4.localdomain4\n"
                    "::1 localhost ip6-localhost ip6-loopback localhost6 localhost6.localdomain6\n127.0.1.1 ") +
        me + "\n127.0.0.1 printer.lan\n");
    const support::LoopbackHttpServer service;
    const support::LoopbackHttpServer service_v6(support::LoopbackHttpServer::Ipv6Twin{service.port()});
    const std::string port = std::to_string(service.port());
    auto state = make_state();
    const std::vector<std::string> names = {"ip6-localhost", "ip6-loopback",  "localhost.localdomain", "localhost4",
                                            "localhost6.localdomain6", "printer.lan", me};
    for (const std::string& redirect : names) {
        SCOPED_TRACE(redirect);
        support::LoopbackHttpServer site;
        const std::string config =
            R"({"outbounds":[{"protocol":"freedom","settings":{"redirect":")" + redirect + ":" + port + R"("}}]})";
        Status st = engine_connect(*state, server_with(config), false);
        ASSERT_TRUE(st.ok()) << st.error();
        expect_site_through_both_ports(*state, site);
        EXPECT_THAT(service.paths(), ElementsAre());
        EXPECT_THAT(service_v6.paths(), ElementsAre());
        engine_stop(*state);
    }
}

// A server entry whose server is this machine hands the page's raw request to a local daemon
// (trojan without TLS, shadowsocks "none"), to a local HTTP proxy after its CONNECT, or to the
// person's own SOCKS tunnel, which reaches whatever it is asked for. The connect is refused with
// its text before the core starts, and nothing reaches any of them.
TEST_F(Engine, FarSideReachesNoLocalServiceThroughAServerOnThisMachine) {
    // Whatever arrives is kept; an HTTP proxy's CONNECT is answered, and so is a request.
    const support::RawPeer::Script local_daemon = [](support::RawConnection& c) {
        std::string request = c.read_request();
        if (request.find("CONNECT ") != std::string::npos) {
            c.send("HTTP/1.1 200 Connection established\r\n\r\n");
            request = c.read_request();
        }
        if (!request.empty()) c.send(support::RawPeer::reply(200, "the local daemon"));
    };
    const support::LocalSocksServer tunnel;
    struct Case {
        const char* what;
        std::string (*outbound)(const std::string& daemon_port, const std::string& tunnel_port);
        const char* address;
    };
    const Case cases[] = {
        {"trojan without TLS",
         [](const std::string& port, const std::string&) {
             return R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + port +
                    R"(,"password":"p"}]}})";
         },
         "127.0.0.1"},
        {"shadowsocks none",
         [](const std::string& port, const std::string&) {
             return R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" + port +
                    R"(,"method":"none","password":"p"}]}})";
         },
         "127.0.0.1"},
        {"http proxy",
         [](const std::string& port, const std::string&) {
             return R"({"protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":)" + port + "}]}}";
         },
         "127.0.0.1"},
        {"socks tunnel",
         [](const std::string&, const std::string& port) {
             return R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" + port + "}]}}";
         },
         "127.0.0.1"},
        {"trojan, folded spellings and a name",
         [](const std::string& port, const std::string&) {
             return "{\"protocol\":\"trojan\",\"ſettings\":{\"SERVERS\":[{\"Address\":\"localhost\",\"port\":" + port +
                    ",\"password\":\"p\"}]}}";
         },
         "localhost"},
    };
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::RawPeer daemon(local_daemon);
        support::LoopbackHttpServer site;
        std::filesystem::remove(log.path());
        const std::string config = R"({"outbounds":[)" +
                                   c.outbound(std::to_string(daemon.port()), std::to_string(tunnel.port())) + "]}";
        Status st = engine_connect(*state, server_with(config), false);
        if (st.ok()) {
            const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
            (void)fetch({"--proxy", "http://127.0.0.1:" + std::to_string(state->http_port)}, base + "/via-http");
            (void)fetch({"--socks5", "127.0.0.1:" + std::to_string(state->socks_port)}, base + "/via-socks");
            engine_stop(*state);
            ADD_FAILURE() << "connected; the page's requests reached " << ::testing::PrintToString(daemon.requests())
                          << " " << ::testing::PrintToString(site.paths());
            continue;
        }
        EXPECT_EQ(st.error(), std::string("конфиг сервера ведёт на этот компьютер: ") + c.address);
        EXPECT_FALSE(state->core.has_value());
        EXPECT_EQ(state->state, ConnectionState::disconnected);
        EXPECT_THAT(log.lines(), ElementsAre(start_line(), core_line(), "отказ: " + st.error()));
        EXPECT_THAT(site.paths(), ElementsAre());
        EXPECT_THAT(daemon.requests(), ElementsAre());
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "xray.log")) << "created by a core start";
    }
}

// A TLS server that asks every client for a certificate: a server entry that names the person's
// certificate and key by path no longer has the core present them, however the keys are spelt;
// one written inline is presented as before.
TEST_F(Engine, FarSideGetsNoClientCertificateFromALocalFile) {
    support::TestCa ca;
    const support::TlsFiles client = ca.issue({"velmora-client"});
    const support::TlsFiles written_inline = ca.issue({"velmora-inline"});
    support::HttpServer server(ca.server_files());
    server.ask_for_client_certificates().get("/.*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
    });
    server.start();
    auto lines = [](const std::filesystem::path& pem) {
        json out = json::array();
        std::istringstream in(support::read_file(pem));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    const std::string files = json::array({{{"certificateFile", client.cert.string()}, {"keyFile", client.key.string()}}}).dump();
    const std::string folded =
        json::array({{{"CERTIFICATEFILE", client.cert.string()}, {"keyfile", client.key.string()}}}).dump();
    const std::string inline_pair =
        json::array({{{"certificate", lines(written_inline.cert)}, {"key", lines(written_inline.key)}}}).dump();
    struct Case {
        std::string what, tls_key, certificates, presented;
    };
    const Case cases[] = {
        {"files", "tlsSettings", files, ""},
        {"files, folded spellings", "TLSſettings", folded, ""},
        {"inline", "tlsSettings", inline_pair, "CN=velmora-inline"},
    };
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_requests();
        const std::string config = R"({"outbounds":[{"protocol":"freedom","streamSettings":{"security":"tls",")" +
                                   c.tls_key + R"(":{"allowInsecure":true,"certificates":)" + c.certificates + "}}}]}";
        Status st = engine_connect(*state, server_with(config), false);
        ASSERT_TRUE(st.ok()) << st.error();
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(fetch({"--proxy", "http://127.0.0.1:" + std::to_string(state->http_port)}, base + "/via-http"), "hello");
        EXPECT_EQ(fetch({"--socks5", "127.0.0.1:" + std::to_string(state->socks_port)}, base + "/via-socks"), "hello");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) EXPECT_EQ(r.client_certificate, c.presented) << r.path;
        engine_stop(*state);
    }
}

// The core applies the top-level "transport" to every stream that has no settings of its own:
// one that expects a PROXY protocol header has our inbounds refuse every local request while
// the connect reports success. Our inbounds keep their own plain TCP whatever the server says.
TEST_F(Engine, TheServersTransportLeavesOurInboundsAlone) {
    support::VmessServer vpn;
    for (const char* transport : {R"("transport":{"tcpSettings":{"acceptProxyProtocol":true}})",
                                  R"("TRANSPORT":{"tcpſettingſ":{"acceptProxyProtocol":true}})"}) {
        SCOPED_TRACE(transport);
        support::LoopbackHttpServer site;
        auto state = make_state();
        Status st = engine_connect(
            *state, server_with(R"({"outbounds":[)" + vpn.client_outbound() + "]," + transport + "}"), false);
        ASSERT_TRUE(st.ok()) << st.error();
        expect_site_through_both_ports(*state, site);
        EXPECT_TRUE(vpn.wait_access_to(site.port(), 5000)) << vpn.access_log();
        engine_stop(*state);
    }
}

TEST_F(Engine, ConfigFileThatCannotBeWrittenFailsTheConnect) {
    // The log directory's place holds a plain file, so neither it nor the file inside can be made.
    support::write_file(data_dir(), "not a directory");
    auto state = make_state();
    Status st = engine_connect(*state, server_with(kDirectConfig), false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "не удалось сохранить конфиг ядра: Not a directory");
    EXPECT_FALSE(state->core.has_value());
    EXPECT_EQ(state->state, ConnectionState::disconnected);
    EXPECT_EQ(support::read_file(data_dir()), "not a directory");
    EXPECT_THAT(log.lines(), ElementsAre(start_line(), core_line(), "отказ: " + st.error()));
}

TEST_F(Engine, MissingCoreFailsBeforeTheLogDirectoryIsMade) {
    struct Case {
        const char* what;
        bool tun;
        void (*prepare)(const std::filesystem::path& exe);
    };
    const Case cases[] = {
        {"nothing there", false, [](const std::filesystem::path&) {}},
        {"dangling link", false,
         [](const std::filesystem::path& exe) { std::filesystem::create_symlink("no-such-core", exe); }},
        {"nothing there, all traffic", true, [](const std::filesystem::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir empty_core{"velmora-nocore"};
        c.prepare(empty_core / "xray");
        std::filesystem::remove(log.path());
        const auto log_dir = data.path() / "not" / "yet";
        EngineState state(empty_core.path(), log_dir);

        Status st = engine_connect(state, server_with(kDirectConfig), c.tun);
        const std::string exe = (empty_core / "xray").string();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "не найдено ядро Xray: " + exe + ". Переустановите приложение.");
        EXPECT_FALSE(std::filesystem::exists(data.path() / "not"));
        EXPECT_EQ(state.state, ConnectionState::disconnected);
        EXPECT_EQ(state.mode, c.tun ? ConnectionMode::tun : ConnectionMode::proxy);
        EXPECT_THAT(log.lines(), ElementsAre(std::string("подключение: сервер «Тест · Амстердам», режим ") +
                                                 (c.tun ? "весь трафик" : "прокси"),
                                             "ядро: " + exe, "отказ: " + st.error()));
    }
}

TEST_F(Engine, CorePathThatIsNoProgramFailsAtTheStart) {
    // Anything at the path passes the presence check; the start itself then fails.
    support::TempDir odd_core{"velmora-oddcore"};
    std::filesystem::create_directory(odd_core / "xray");
    EngineState state(odd_core.path(), data_dir());
    Status st = engine_connect(state, server_with(kDirectConfig), false);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error(), StartsWith("не удалось запустить ядро: "));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "xray-config.json"));
    EXPECT_EQ(state.state, ConnectionState::disconnected);
    EXPECT_FALSE(state.core.has_value());
    EXPECT_EQ(log.lines().back(), "отказ: " + st.error());
}

TEST_F(Engine, BusyPreferredSocksPortIsReplacedAndLogged) {
    UniqueFd held = hold_port(10808);
    auto state = make_state();
    Status st = engine_connect(*state, server_with(kDirectConfig), false);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_NE(state->socks_port, 10808);
    EXPECT_EQ(state->http_port, 10809);
    EXPECT_TRUE(support::loopback_accepts(state->socks_port));
    EXPECT_EQ(gnome("org.gnome.system.proxy.socks", "port"), std::to_string(state->socks_port));
    const std::string socks = std::to_string(state->socks_port);
    EXPECT_THAT(log.lines(), ElementsAre("привычные порты заняты, берём свои: socks " + socks + ", http 10809",
                                         start_line(), core_line(), "ядро слушает порт",
                                         "системный прокси включён: http 10809, socks " + socks));
    engine_stop(*state);
    EXPECT_FALSE(support::loopback_accepts(std::stoi(socks)));
}

TEST_F(Engine, NoSettingsToolFailsAfterTheCoreStartedAndKillsIt) {
    desk.restrict_path({"which", "v2ray"});  // the stand-in core still finds v2ray
    auto state = make_state();
    Status st = engine_connect(*state, server_with(kDirectConfig), false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), kNoToolText);
    EXPECT_EQ(state->state, ConnectionState::disconnected);
    EXPECT_FALSE(state->core.has_value());
    EXPECT_TRUE(no_children_left());
    EXPECT_FALSE(support::loopback_accepts(10808));
    EXPECT_THAT(log.lines(),
                ElementsAre(start_line(), core_line(), "ядро слушает порт", std::string("отказ: ") + kNoToolText));
}

TEST_F(Engine, StopLeavesGnomesProxyAloneWhenTheUserChangedItsPortAndSwitchesKdesOff) {
    auto state = make_state();
    ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
    const pid_t core_pid = state->core->pid();
    desk.gsettings_set("org.gnome.system.proxy.http", "port", "3128");

    engine_stop(*state);
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gnome("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(desk.kde_value("ProxyType"), "0");
    EXPECT_FALSE(log.contains("системный прокси выключен"));
    EXPECT_TRUE(log.contains(support::kKdeOffLine));
    EXPECT_TRUE(reaped(core_pid));
    EXPECT_EQ(state->state, ConnectionState::disconnected);
}

TEST_F(Engine, FailedAllTrafficConnectStillRecordsTheMode) {
    // The core comes up; the tunnel step then finds no bridge next to it.
    auto state = make_state();
    Status st = engine_connect(*state, server_with(kDirectConfig), true);
    ASSERT_FALSE(st.ok());
    const std::string bridge = (core_dir.path() / "tun2socks").string();
    EXPECT_EQ(st.error(), "не найден мост tun2socks: " + bridge + ". Переустановите приложение.");
    EXPECT_EQ(state->mode, ConnectionMode::tun);
    EXPECT_EQ(state->state, ConnectionState::disconnected);
    EXPECT_STREQ(wire_text(state->mode), "tun");
    EXPECT_STREQ(wire_text(state->state), "disconnected");
    EXPECT_FALSE(state->core.has_value());
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");  // all-traffic mode never set it
    EXPECT_THAT(log.lines(),
                ElementsAre(start_line("весь трафик"), core_line(), "ядро слушает порт", "отказ: " + st.error()));
}

TEST_F(Engine, StopOnAFreshRecordOnlySetsDisconnected) {
    auto state = make_state();
    state->state = ConnectionState::connected;  // as if: the stop must end it whatever it finds
    engine_stop(*state);
    EXPECT_EQ(state->state, ConnectionState::disconnected);
    EXPECT_EQ(state->socks_port, 10808);
    EXPECT_EQ(state->http_port, 10809);
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
    EXPECT_THAT(log.lines(), ElementsAre());
}

// A connected instance, and beside it a byte copy of the program whose start cannot have the
// instance lock: a directory stands at its name, which is not to be replaced. Without the lock
// nothing tells the copy that the instance runs, so its clean-up leaves the instance's proxy
// on, and the log says why.
TEST_F(Engine, AStartWithoutTheLockLeavesAConnectedInstancesProxyOn) {
    const std::filesystem::path app_log = data_dir() / "app.log";
    std::filesystem::create_directories(data_dir() / "instance.lock");
    support::write_file(data_dir() / "instance.lock" / "kept", "");
    desk.gsettings_set("org.gnome.system.proxy", "mode", "'none'");
    Child instance = start_connected_probe();
    ASSERT_FALSE(HasFailure());
    const std::string mark = support::read_file(app_log);
    const std::filesystem::path copy = data.path() / "copy" / "engine_probe";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(ENGINE_PROBE, copy);

    auto start = run_captured(copy.string(), {"cleanup-stale", core_dir.path().string(), app_log.string()});
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->exited_zero()) << start->err;
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(support::read_file(app_log).substr(mark.size()),
              "не удалось взять instance.lock (не заменить то, что на его месте: " + std::string(std::strerror(EISDIR)) +
                  ") — не понять, работает ли другой экземпляр, остатки прошлого запуска не трогаю\nclean-up done\n");
    ::kill(instance.pid(), SIGKILL);
    (void)instance.wait();
    end_dead_runs_core();
}

TEST_F(Engine, DestroyingTheRecordStopsTheConnection) {
    auto state = make_state();
    ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
    const pid_t core_pid = state->core->pid();
    state.reset();
    EXPECT_TRUE(reaped(core_pid));
    EXPECT_FALSE(support::loopback_accepts(10808));
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(log.lines().back(), "системный прокси выключен");
}


// Another instance (a copy of the program that got past the single-instance guard) connected,
// on the preferred ports that this record also holds; this one never switched the proxy on.
// Neither its stop at quit nor the opening or failure stop of its own connect may switch that
// proxy off.
TEST_F(Engine, AStopLeavesAloneAProxyThisRecordDidNotSet) {
    struct Case { const char* what; bool connect_that_fails_first; };
    const Case cases[] = {{"the stop of a record that never connected", false},
                          {"a connect that fails before its proxy step", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desk.gsettings_set("org.gnome.system.proxy", "mode", "'manual'");
        desk.gsettings_set("org.gnome.system.proxy.http", "host", "127.0.0.1");
        desk.gsettings_set("org.gnome.system.proxy.http", "port", "10809");
        auto state = make_state();
        if (c.connect_that_fails_first) {
            std::filesystem::remove(core_dir.path() / "xray");
            EXPECT_FALSE(engine_connect(*state, server_with(kDirectConfig), false).ok());
            std::filesystem::create_symlink(support::support_file("xray"), core_dir.path() / "xray");
        }
        engine_stop(*state);
        EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
        EXPECT_FALSE(log.contains("системный прокси выключен"));
    }
}

// A run killed while connected (the probe: a real separate process of the engine) leaves the
// desktop's proxy on a port where nothing listens. The next start's clean-up switches it off
// while it still says exactly what the dead run set; a proxy the person has set is theirs.
TEST_F(Engine, TheStartAfterAKilledRunSwitchesOffTheProxyItLeft) {
    enum Kind { left_as_it_was, changed_since, the_persons_own };
    struct Case { const char* what; Kind kind; };
    const Case cases[] = {{"left as the dead run set it", left_as_it_was},
                          {"pointed elsewhere by the person since", changed_since},
                          {"set by the person, no run of ours set it", the_persons_own}};
    const std::filesystem::path app_log = data_dir() / "app.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desk.gsettings_set("org.gnome.system.proxy", "mode", "'none'");
        std::filesystem::remove(app_log);
        std::string port = "10809";
        if (c.kind == the_persons_own) {
            desk.gsettings_set("org.gnome.system.proxy", "mode", "'manual'");
            desk.gsettings_set("org.gnome.system.proxy.http", "host", "127.0.0.1");
            desk.gsettings_set("org.gnome.system.proxy.http", "port", port);
        } else {
            Child probe = start_connected_probe();
            ASSERT_FALSE(HasFailure());
            port = trim_unicode(gnome("org.gnome.system.proxy.http", "port"));
            if (c.kind == changed_since) desk.gsettings_set("org.gnome.system.proxy.http", "port", port = "3128");
            ::kill(probe.pid(), SIGKILL);
            (void)probe.wait();
        }
        const std::string mark = support::read_file(app_log);

        auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_dir.path().string(), app_log.string()});
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->exited_zero()) << start->err;
        const std::string said = support::read_file(app_log).substr(mark.size());
        if (c.kind == left_as_it_was) {
            EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");
            EXPECT_EQ(said, "системный прокси остался от прошлого запуска — выключаю\nсистемный прокси выключен\nclean-up done\n");
        } else {
            EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
            EXPECT_EQ(trim_unicode(gnome("org.gnome.system.proxy.http", "port")), port);
            // kioslaverc still says what the dead run set, whatever GNOME says now.
            EXPECT_EQ(said, c.kind == changed_since ? "системный прокси остался от прошлого запуска — выключаю\n"
                                                      "системный прокси KDE выключен\nclean-up done\n"
                                                    : "clean-up done\n");
        }
        EXPECT_EQ(desk.kde_value("ProxyType"), "0");
        end_dead_runs_core();
    }
}

// The probe killed between two steps of its switch-on, at every step: the eight gsettings
// writes, then kwriteconfig5's three. The next start switches off whatever the dead run had
// switched on, GNOME and KDE; a proxy the person set after it died is theirs.
TEST_F(Engine, TheStartAfterARunKilledAtAnyStepOfTheSwitchOnRepairsIt) {
    struct Case {
        int killed_at;  // the write that is never made
        const char* schema = nullptr;
        const char* key = nullptr;
        const char* value = nullptr;  // what the person set afterwards
    };
    std::vector<Case> cases;
    for (int write = 1; write <= 11; ++write) cases.push_back({write});
    for (int write : {2, 3}) {
        cases.push_back({write, "org.gnome.system.proxy.http", "host", "'proxy.lan'"});
        cases.push_back({write, "org.gnome.system.proxy", "mode", "'none'"});
    }
    desk.restrict_path({"which", "v2ray"});
    desk.count_writes();
    const std::filesystem::path app_log = data_dir() / "app.log";
    const auto keyfile = desk.config_home() / "glib-2.0" / "settings" / "keyfile";
    for (const auto& c : cases) {
        SCOPED_TRACE("killed at write " + std::to_string(c.killed_at) + (c.value ? std::string(", then ") + c.key + " " + c.value : ""));
        std::filesystem::remove(keyfile);
        std::filesystem::remove(desk.config_home() / "kioslaverc");
        std::filesystem::remove(app_log);
        desk.cut_writes(c.killed_at, true);
        auto run = spawn_probe();
        ASSERT_TRUE(run.ok());
        const auto status = run.value().wait();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << support::read_file(app_log);
        desk.uncut_writes();
        end_dead_runs_core();
        if (c.value) desk.gsettings_set(c.schema, c.key, c.value);
        const std::string mode = gnome("org.gnome.system.proxy", "mode");
        const auto kde_type = desk.kde_value("ProxyType");
        const std::string mark = support::read_file(app_log);

        auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_dir.path().string(), app_log.string()});
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->exited_zero()) << start->err;
        const std::string said = support::read_file(app_log).substr(mark.size());
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "system-proxy"));
        if (c.killed_at > 1 && !c.value) {
            EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");
            // KDE's first write is the ninth: before it kioslaverc holds nothing of ours.
            EXPECT_EQ(desk.kde_value("ProxyType"), c.killed_at > 9 ? std::optional<std::string>("0") : std::nullopt);
            EXPECT_EQ(said, "системный прокси остался от прошлого запуска — выключаю\nсистемный прокси выключен\nclean-up done\n");
        } else {
            EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), mode);
            EXPECT_EQ(desk.kde_value("ProxyType"), kde_type);
            EXPECT_EQ(said, "clean-up done\n");
        }
    }
}

// With the session bus gone, dconf's gsettings takes the stop's write with exit status 0 and
// drops it: the stop tells, keeps the record, and the next start with a bus repairs it.
TEST_F(Engine, AStopTheDesktopDidNotTakeLeavesItsRecordToTheNextStart) {
    desk.use_dconf();
    auto state = make_state();
    ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
    ASSERT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
    desk.end_bus();

    engine_stop(*state);
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(log.lines().back(), "системный прокси не выключился — попробую снова при следующем запуске");
    EXPECT_FALSE(log.contains("системный прокси выключен"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "system-proxy"));

    desk.start_bus();
    const std::filesystem::path app_log = data_dir() / "app.log";
    auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_dir.path().string(), app_log.string()});
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->exited_zero()) << start->err;
    EXPECT_EQ(support::read_file(app_log),
              "системный прокси остался от прошлого запуска — выключаю\nсистемный прокси выключен\nclean-up done\n");
    EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "system-proxy"));
}

// KDE's proxy on desktops where GNOME's settings do not say the connection is ours: GNOME's
// are gone or cannot be read back, or the person changed them by hand while connected. The
// stop switches KDE's off while kioslaverc still holds our address and port, and leaves a
// KDE proxy the person set since.
class EngineOnKde : public Engine {
protected:
    void SetUp() override { desk.restrict_path({"which", "kwriteconfig5", "v2ray"}); }

    void begin(const support::KdeDesktop& c) {
        std::filesystem::remove(desk.config_home() / "glib-2.0" / "settings" / "keyfile");
        std::filesystem::remove(desk.config_home() / "kioslaverc");
        std::filesystem::remove(data_dir() / "app.log");
        desk.gnome_settings(c.gnome);
    }

    void expect_desktop_after(const support::KdeDesktop& c) {
        EXPECT_EQ(desk.kde_value("ProxyType"), c.kde_type_after);
        if (c.gnome_mode_after) {
            EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), *c.gnome_mode_after);
        }
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "system-proxy"));
    }
};

TEST_F(EngineOnKde, AStopSwitchesKdesProxyOffWhileKioslavercHoldsOurs) {
    for (const auto& c : support::kde_desktops()) {
        SCOPED_TRACE(c.what);
        begin(c);
        auto state = make_state();
        ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
        ASSERT_EQ(desk.kde_value("ProxyType"), "1");
        support::make_persons_changes(desk, c);
        const std::size_t mark = log.lines().size();

        engine_stop(*state);
        expect_desktop_after(c);
        const auto lines = log.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
                  c.switch_off_lines);
    }
}

TEST_F(EngineOnKde, TheStartAfterAKilledRunSwitchesKdesProxyOffWhileKioslavercHoldsOurs) {
    const std::filesystem::path app_log = data_dir() / "app.log";
    for (const auto& c : support::kde_desktops()) {
        SCOPED_TRACE(c.what);
        begin(c);
        Child probe = start_connected_probe();
        ASSERT_NE(support::read_file(app_log).find("системный прокси включён"), std::string::npos);
        ASSERT_EQ(desk.kde_value("ProxyType"), "1");
        ::kill(probe.pid(), SIGKILL);
        (void)probe.wait();
        end_dead_runs_core();
        support::make_persons_changes(desk, c);
        const std::string mark = support::read_file(app_log);

        auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_dir.path().string(), app_log.string()});
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->exited_zero()) << start->err;
        expect_desktop_after(c);
        std::string said;
        if (!c.switch_off_lines.empty()) said = "системный прокси остался от прошлого запуска — выключаю\n";
        for (const auto& line : c.switch_off_lines) said += line + "\n";
        EXPECT_EQ(support::read_file(app_log).substr(mark.size()), said + "clean-up done\n");
    }
}

// With the session bus gone, the stop's switch-off of GNOME is dropped and its record kept;
// a reconnect then finds 10808/10809 taken and runs on other ports, its own writes to GNOME
// dropped too. The record it writes still owes the first connection's proxy: the next stop
// or, failing that (the bus still gone, or the run killed before any stop), the next start
// switches GNOME off once a bus is back, and KDE's off from the reconnect's port.
TEST_F(Engine, AReconnectAfterASwitchOffThatDidNotTakeKeepsWhatTheOlderRecordOwed) {
    enum End { stop_with_a_bus, stop_without_then_start, kill_then_start };
    struct Case {
        const char* what;
        End end;
    };
    const Case cases[] = {{"the bus is back before the second stop", stop_with_a_bus},
                          {"the bus is back only at the next start", stop_without_then_start},
                          {"the reconnected run is killed, the bus back at the next start", kill_then_start}};
    const std::filesystem::path app_log = data_dir() / "app.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::DesktopSandbox d;  // a fresh dconf database for each case
        d.use_dconf();
        auto get = [&](const char* schema, const char* key) { return trim_unicode(d.gsettings_get(schema, key)); };
        std::filesystem::remove(app_log);
        auto state = make_state();
        ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
        ASSERT_EQ(get("org.gnome.system.proxy.http", "port"), "10809");
        d.end_bus();
        engine_stop(*state);
        ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        ASSERT_TRUE(std::filesystem::exists(data_dir() / "system-proxy"));

        std::optional<Child> probe;
        {
            UniqueFd socks = hold_port(10808), http = hold_port(10809);
            if (c.end == kill_then_start) {
                probe.emplace(start_connected_probe());
                ASSERT_NE(support::read_file(app_log).find("привычные порты заняты"), std::string::npos);
            } else {
                ASSERT_TRUE(engine_connect(*state, server_with(kDirectConfig), false).ok());
                ASSERT_NE(state->http_port, 10809);
            }
        }
        const auto kde_address = d.kde_value("httpProxy");
        ASSERT_TRUE(kde_address && *kde_address != "http://127.0.0.1 10809") << kde_address.value_or("(none)");
        ASSERT_EQ(get("org.gnome.system.proxy.http", "port"), "10809");  // the reconnect's writes went nowhere

        if (c.end == stop_with_a_bus) d.start_bus();
        if (c.end == kill_then_start) {
            ::kill(probe->pid(), SIGKILL);
            (void)probe->wait();
            end_dead_runs_core();
            EXPECT_EQ(d.kde_value("ProxyType"), "1");
        } else {
            engine_stop(*state);
            EXPECT_EQ(d.kde_value("ProxyType"), "0");
        }
        if (c.end != stop_with_a_bus) {
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
            EXPECT_TRUE(std::filesystem::exists(data_dir() / "system-proxy"));
            d.start_bus();
            auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_dir.path().string(), app_log.string()});
            ASSERT_TRUE(start);
            EXPECT_TRUE(start->exited_zero()) << start->err;
        }
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
        EXPECT_EQ(d.kde_value("ProxyType"), "0");
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "system-proxy"));
    }
}

}  // namespace
