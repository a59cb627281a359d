// The tunnel raised and removed for real: real `ip` and the real root scripts inside a network
// namespace made for each test, pkexec played by a shim that runs its arguments as the test's
// root user, and a stand-in bridge that attaches to the TUN device.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <cstdlib>
#include <thread>
#include <utility>

#include "engine/engine_state.hpp"
#include "engine/log.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"
#include "engine/tunnel.hpp"
#include "engine/tunnel_scripts.hpp"
#include "engine/unique_fd.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/netns.hpp"
#include "support/odd_log_file.hpp"
#include "support/pkexec_shim.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

using namespace engine;
using support::PkexecShim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

const std::string kNoPolkit =
    "для режима «весь трафик» нужен polkit (программа pkexec). Установите пакет polkit и попробуйте снова.";
const std::string kNoGateway = "не удалось определить основной шлюз — проверьте подключение к сети";
const std::string kNoAddress =
    "не удалось определить адрес сервера. Без отдельного маршрута до него весь трафик, включая трафик "
    "самого ядра, ушёл бы в туннель и соединение зациклилось бы.";
const std::string kRefused =
    "не удалось поднять туннель: система отказала в правах. Если окно запроса пароля не появилось, "
    "проверьте, что служба polkit запущена.";
const std::string kLeftoverLine = "остался интерфейс от прошлого запуска — убираю";
const std::string kLeftoverRoutesLine = "остались маршруты до сервера от прошлого запуска — убираю";

using support::EnvVar;

// The IPv4 routes of the main table as "DST [via GW] dev DEV", sorted.
std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& r : support::ip_j({"-4", "route", "show"})) {
        std::string line = r.value("dst", "?");
        if (r.contains("gateway")) line += " via " + r.value("gateway", "?");
        line += " dev " + r.value("dev", "?");
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool tun_exists() { return support::ip({"link", "show", "dev", kTunDevice}); }

// The routes a raise gives the server, as `ip` lists them: those of our protocol number in
// the main IPv4 table.
nlohmann::json our_host_routes() { return support::ip_j({"-4", "route", "show", "table", "main", "proto", "86"}); }

// The IPv6 routes of our protocol number in the main table, as "TYPE DST".
std::vector<std::string> our_ipv6_routes() {
    std::vector<std::string> out;
    for (const auto& r : support::ip_j({"-6", "route", "show", "table", "main", "proto", "86"}))
        out.push_back(r.value("type", "unicast") + " " + r.value("dst", "?"));
    std::sort(out.begin(), out.end());
    return out;
}
const std::vector<std::string> kIpv6Refused = {"unreachable 8000::/1", "unreachable ::/1"};  // sorted

std::vector<std::string> cmdline_of(pid_t pid) {
    std::string raw = support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        args.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

// The signal that ended a process that is, or has become, a child of ours. A SIGTERM from a
// clean-up has already fixed that when it was sent, so the SIGKILL sent here shows only for
// a process that ran until now.
int ending_signal(pid_t& pid) {
    if (pid <= 0) return -1;
    Child c(std::exchange(pid, -1));
    c.kill();
    auto st = c.wait();
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : -1;
}

// While it lives, the children of a child of ours that ends come to this process, which can
// then end and reap them and read how they ended.
struct Subreaper {
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// Waits (a few seconds at most) for a child to end; its wait status, or nothing.
std::optional<int> wait_a_little(Child& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto st = child.try_wait()) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = support::netns_unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        fresh_namespace();
        fs::create_directories(core_);
        fs::create_directories(logs_);
        fs::create_symlink(FAKE_TUN2SOCKS, bridge());
        fs::create_symlink(support::support_file("xray"), core_ / "xray");
        log_path_slot_init();
        set_log_path(logs_ / "app.log");
    }

    // A new, empty namespace with an uplink; what it holds now is what a test must leave.
    void fresh_namespace(bool uplink = true, bool default_route = true) {
        support::enter_fresh_netns();
        if (uplink) uplink_ = support::add_uplink(default_route);
        before_ = support::network_snapshot();
    }

    void expect_namespace_as_it_began() const { EXPECT_EQ(support::network_snapshot(), before_); }

    fs::path bridge() const { return core_ / "tun2socks"; }

    // What a connected run has in place besides its processes: the device with its split
    // routes. The core becomes a program that just stays, so its command line is its path.
    void leave_a_tunnel(const std::string& owner = "root") {
        fs::remove(core_ / "xray");
        fs::create_symlink(FAKE_TUN2SOCKS, core_ / "xray");
        ASSERT_TRUE(support::ip({"tuntap", "add", "dev", kTunDevice, "mode", "tun", "user", owner}));
        ASSERT_TRUE(support::ip({"link", "set", "dev", kTunDevice, "up"}));
        ASSERT_TRUE(support::ip({"route", "replace", "0.0.0.0/1", "dev", kTunDevice}));
        ASSERT_TRUE(support::ip({"route", "replace", "128.0.0.0/1", "dev", kTunDevice}));
    }
    std::string app_log() const { return support::read_file(logs_ / "app.log"); }

    support::TempDir dir_{"velmora-tunnel"};
    fs::path core_ = dir_ / "core";
    fs::path logs_ = dir_ / "logs";
    support::Uplink uplink_;
    std::vector<std::string> before_;
    EnvVar user_{"USER", "nobody"};
    EnvVar bridge_mode_{"FAKE_TUN2SOCKS_MODE", nullptr};
};

TEST_F(TunnelTest, UpRaisesDeviceRoutesAndBridge) {
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    {
        TunnelState tunnel;
        ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());

        auto addrs = support::ip_j({"-4", "addr", "show", "dev", kTunDevice});
        ASSERT_EQ(addrs.size(), 1u);
        ASSERT_EQ(addrs[0]["addr_info"].size(), 1u);
        EXPECT_EQ(addrs[0]["addr_info"][0].value("local", ""), "198.18.0.1");
        EXPECT_EQ(addrs[0]["addr_info"][0].value("prefixlen", 0), 24);
        EXPECT_THAT(routes(), ElementsAre("0.0.0.0/1 dev vmvpn0", "10.77.0.0/24 dev vmt0",
                                          "128.0.0.0/1 dev vmvpn0", "198.18.0.0/24 dev vmvpn0",
                                          "203.0.113.7 via 10.77.0.2 dev vmt0", "default via 10.77.0.2 dev vmt0"));
        // The device belongs to the user in USER.
        auto link = support::ip_j({"-d", "link", "show", "dev", kTunDevice});
        EXPECT_EQ(link[0]["linkinfo"]["info_data"].value("user", ""), "nobody");

        EXPECT_EQ(tunnel.routes, std::vector<std::string>{"203.0.113.7"});
        EXPECT_TRUE(tunnel.up);
        ASSERT_TRUE(tunnel.tun2socks);
        EXPECT_FALSE(tunnel.tun2socks->try_wait());
        EXPECT_THAT(cmdline_of(tunnel.tun2socks->pid()),
                    ElementsAre(bridge().string(), "--device", "tun://vmvpn0", "--proxy", "socks5://127.0.0.1:10808",
                                "--loglevel", "warning"));
        EXPECT_EQ(support::read_file(logs_ / "tun2socks.log"), "fake tun2socks: device tun://vmvpn0\n");

        // One prompt, for the raise itself: nothing was left over to clean first.
        ASSERT_EQ(pkexec.calls(), 1);
        EXPECT_EQ(pkexec.script(1), raise_script("nobody", {"10.77.0.2", "vmt0"}, {"203.0.113.7"}, true));
        EXPECT_EQ(app_log(), "шлюз: 10.77.0.2 через vmt0\nтуннель поднят\n");
    }
    // The record's destruction tore it all down.
    EXPECT_FALSE(tun_exists());
    expect_namespace_as_it_began();
}

TEST_F(TunnelTest, DownStopsTheBridgeFirstAndCanRunTwice) {
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());
    pid_t bridge_pid = tunnel.tun2socks->pid();

    teardown_tunnel(tunnel);
    ASSERT_EQ(pkexec.calls(), 2);
    EXPECT_EQ(pkexec.script(2), teardown_script({"10.77.0.2", "vmt0"}, {"203.0.113.7"}));
    EXPECT_FALSE(pkexec.watched_was_running(2)) << "the bridge must be gone before the routes";
    EXPECT_NE(::kill(bridge_pid, 0), 0);  // reaped, not a zombie
    EXPECT_TRUE(tunnel.routes.empty());
    EXPECT_FALSE(tunnel.tun2socks);
    EXPECT_FALSE(tunnel.up);
    EXPECT_FALSE(tun_exists());
    expect_namespace_as_it_began();

    teardown_tunnel(tunnel);
    EXPECT_EQ(pkexec.calls(), 2) << "a second teardown must ask for nothing";
    expect_namespace_as_it_began();
}

// Another VPN that takes the split routes over while ours is up, in each way `ip` offers:
// our teardown removes what is on vmvpn0 and nothing of theirs.
TEST_F(TunnelTest, TeardownLeavesAnotherVpnsSplitRoute) {
    const char* const ways[] = {"replace", "append", "add"};
    for (const char* how : ways) {
        SCOPED_TRACE(how);
        fresh_namespace();
        ASSERT_TRUE(support::ip({"tuntap", "add", "dev", "othervpn", "mode", "tun"}));
        ASSERT_TRUE(support::ip({"link", "set", "dev", "othervpn", "up"}));
        before_ = support::network_snapshot();
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        TunnelState tunnel;
        ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());

        std::vector<std::string> theirs = {"route", how, "0.0.0.0/1", "dev", "othervpn"};
        if (std::string(how) == "add") theirs.insert(theirs.end(), {"metric", "50"});
        ASSERT_TRUE(support::ip(theirs));
        const auto their_route = support::ip_j({"route", "show", "0.0.0.0/1", "dev", "othervpn"});
        ASSERT_EQ(their_route.size(), 1u);

        teardown_tunnel(tunnel);
        EXPECT_FALSE(tun_exists());
        EXPECT_EQ(support::ip_j({"route", "show", "0.0.0.0/1", "dev", "othervpn"}), their_route);
        // Theirs aside, everything is as it was.
        ASSERT_TRUE(support::ip({"route", "del", "0.0.0.0/1", "dev", "othervpn"}));
        expect_namespace_as_it_began();
    }
}

// A host route to the server that was there before the raise (the person's own, through
// another gateway of the same subnet) is neither replaced nor removed; only the host routes
// the raise added itself are recorded and taken down.
TEST_F(TunnelTest, HostRoutesThatWereThereStayAsTheyWere) {
    support::HostsFile hosts("127.0.0.1 localhost\n203.0.113.7 multi.test\n198.51.100.9 multi.test\n");
    struct Case {
        const char* what;
        const char* address;
        std::vector<std::string> existing;  // `ip route add` arguments, before the raise
        std::vector<std::string> added;     // the host routes the raise adds and records
    };
    const Case cases[] = {
        {"host route via another gateway", "203.0.113.7", {"203.0.113.7", "via", "10.77.0.3", "dev", "vmt0"}, {}},
        {"host route with a metric", "203.0.113.7",
         {"203.0.113.7/32", "via", "10.77.0.3", "dev", "vmt0", "metric", "10"}, {}},
        {"one of two addresses", "multi.test", {"203.0.113.7", "via", "10.77.0.3", "dev", "vmt0"},
         {"198.51.100.9"}},
        {"a wider route is no host route", "203.0.113.7", {"203.0.113.0/24", "via", "10.77.0.3", "dev", "vmt0"},
         {"203.0.113.7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        std::vector<std::string> add = {"route", "add"};
        add.insert(add.end(), c.existing.begin(), c.existing.end());
        ASSERT_TRUE(support::ip(add));
        before_ = support::network_snapshot();
        const auto persons = support::ip_j({"route", "show", c.existing[0]});
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        {
            TunnelState tunnel;
            ASSERT_TRUE(bring_tunnel_up(core_, logs_, c.address, 10808, tunnel).ok());
            EXPECT_EQ(tunnel.routes, c.added);
            EXPECT_EQ(pkexec.script(1), raise_script("nobody", {"10.77.0.2", "vmt0"}, c.added, true));
            EXPECT_EQ(support::ip_j({"route", "show", c.existing[0]}), persons) << "touched while up";
            for (const auto& addr : c.added) EXPECT_THAT(routes(), testing::Contains(addr + " via 10.77.0.2 dev vmt0"));

            teardown_tunnel(tunnel);
            EXPECT_EQ(pkexec.script(2), teardown_script({"10.77.0.2", "vmt0"}, c.added));
            expect_namespace_as_it_began();
            teardown_tunnel(tunnel);
        }
        EXPECT_EQ(pkexec.calls(), 2);
        expect_namespace_as_it_began();
    }
}

// The interface a lookup of `address` leaves through (`ip route get` sends nothing).
std::string route_dev(const std::string& address) {
    auto got = support::ip_j({"route", "get", address});
    return got.is_array() && !got.empty() ? got[0].value("dev", "") : "";
}

// The IPv4 routes of every table that are not on vmvpn0 and not a host route to `server`.
std::vector<nlohmann::json> routes_besides_ours(const std::string& server) {
    std::vector<nlohmann::json> out;
    for (auto r : support::ip_j({"-4", "route", "show", "table", "all"})) {
        if (r.value("dev", "") == kTunDevice || r.value("dst", "") == server) continue;
        r.erase("flags");
        out.push_back(r);
    }
    return out;
}

// Another VPN's split routes, there before the raise: while ours is up every IPv4 address
// leaves through vmvpn0 and theirs are still listed; the teardown leaves the table as it was.
TEST_F(TunnelTest, SplitRoutesThatWereThereComeThroughAsTheyWere) {
    using Lines = std::vector<std::vector<std::string>>;  // `ip route` arguments
    struct Case { const char* what; Lines theirs; };
    const Case cases[] = {
        {"both halves on another VPN",
         {{"add", "0.0.0.0/1", "dev", "othervpn"}, {"add", "128.0.0.0/1", "dev", "othervpn"}}},
        {"one half", {{"add", "128.0.0.0/1", "dev", "othervpn"}}},
        {"with a metric",
         {{"add", "0.0.0.0/1", "dev", "othervpn", "metric", "50"},
          {"add", "128.0.0.0/1", "dev", "othervpn", "metric", "50"}}},
        {"through a gateway",
         {{"add", "0.0.0.0/1", "via", "10.77.0.3", "dev", "vmt0"},
          {"add", "128.0.0.0/1", "via", "10.77.0.3", "dev", "vmt0"}}},
        {"two VPNs on one half",
         {{"add", "0.0.0.0/1", "dev", "othervpn"}, {"append", "0.0.0.0/1", "dev", "othervpn2"}}},
        {"an unreachable half", {{"add", "unreachable", "0.0.0.0/1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        for (const char* dev : {"othervpn", "othervpn2"}) {
            ASSERT_TRUE(support::ip({"tuntap", "add", "dev", dev, "mode", "tun"}));
            ASSERT_TRUE(support::ip({"link", "set", "dev", dev, "up"}));
        }
        for (auto line : c.theirs) {
            line.insert(line.begin(), "route");
            ASSERT_TRUE(support::ip(line));
        }
        before_ = support::network_snapshot();
        const auto theirs = routes_besides_ours("203.0.113.7");
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        TunnelState tunnel;
        ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());
        for (const char* probe : {"192.0.2.1", "198.51.100.1"}) EXPECT_EQ(route_dev(probe), kTunDevice) << probe;
        EXPECT_EQ(route_dev("203.0.113.7"), "vmt0");
        EXPECT_EQ(routes_besides_ours("203.0.113.7"), theirs) << "touched while up";

        teardown_tunnel(tunnel);
        EXPECT_FALSE(tun_exists());
        expect_namespace_as_it_began();
    }
}

// A host route to the server that turns up after the look-up, while the password prompt is
// open: the raise goes ahead, the route stays in charge as it was set, and the teardown
// leaves it.
TEST_F(TunnelTest, HostRouteThatTurnsUpBeforeTheRaiseStaysInCharge) {
    struct Case { const char* what; std::string appears, via; };
    const Case cases[] = {
        {"through another gateway", "ip route add 203.0.113.7 via 10.77.0.3 dev vmt0", "10.77.0.3"},
        {"just like ours", "ip route add 203.0.113.7 via 10.77.0.2 dev vmt0", "10.77.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        pkexec.before_call(1, c.appears);
        TunnelState tunnel;
        auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_TRUE(link_is_up(support::ip_j({"link", "show", "dev", kTunDevice})));
        auto got = support::ip_j({"route", "get", "203.0.113.7"});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value("gateway", ""), c.via);
        EXPECT_EQ(route_dev("192.0.2.1"), kTunDevice);

        teardown_tunnel(tunnel);
        EXPECT_FALSE(tun_exists());
        ASSERT_TRUE(support::ip({"route", "del", "203.0.113.7", "via", c.via, "dev", "vmt0"})) << "theirs went";
        expect_namespace_as_it_began();
    }
}

// The host route the raise added, changed by the person while we are up: the teardown removes
// ours where it still is, and nothing the person put in its place or beside it.
TEST_F(TunnelTest, HostRouteThePersonChangedWhileUpIsLeftAtTheTeardown) {
    using Args = std::vector<std::string>;
    struct Case { const char* what; Args change; Args undo; };
    const Case cases[] = {
        {"replaced through another gateway", {"replace", "203.0.113.7", "via", "10.77.0.3", "dev", "vmt0"},
         {"del", "203.0.113.7", "via", "10.77.0.3", "dev", "vmt0"}},
        {"replaced by a blackhole", {"replace", "blackhole", "203.0.113.7"}, {"del", "blackhole", "203.0.113.7"}},
        {"another one beside ours", {"add", "203.0.113.7", "via", "10.77.0.3", "dev", "vmt0", "metric", "5"},
         {"del", "203.0.113.7", "via", "10.77.0.3", "dev", "vmt0", "metric", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        TunnelState tunnel;
        ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());
        Args change = c.change;
        change.insert(change.begin(), "route");
        ASSERT_TRUE(support::ip(change));

        teardown_tunnel(tunnel);
        EXPECT_FALSE(tun_exists());
        Args undo = c.undo;
        undo.insert(undo.begin(), "route");
        ASSERT_TRUE(support::ip(undo)) << "the person's route went";
        expect_namespace_as_it_began();
    }
}

TEST_F(TunnelTest, HostNameGivesOneHostRoutePerIpv4InResolverOrder) {
    // Not in ascending order, so a sort anywhere would show.
    support::HostsFile hosts(
        "127.0.0.1 localhost\n"
        "203.0.113.7 multi.test\n"
        "2001:db8::7 multi.test\n"
        "198.51.100.9 multi.test\n"
        "203.0.113.8 dup.test\n"
        "203.0.113.8 dup.test\n");
    struct Case { const char* name; std::vector<std::string> want; };
    const Case cases[] = {
        {"multi.test", {"203.0.113.7", "198.51.100.9"}},
        {"dup.test", {"203.0.113.8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        TunnelState tunnel;
        ASSERT_TRUE(bring_tunnel_up(core_, logs_, c.name, 10808, tunnel).ok());
        EXPECT_EQ(tunnel.routes, c.want);
        EXPECT_EQ(pkexec.script(1), raise_script("nobody", {"10.77.0.2", "vmt0"}, c.want, true));
        for (const auto& addr : c.want) EXPECT_THAT(routes(), testing::Contains(addr + " via 10.77.0.2 dev vmt0"));
        teardown_tunnel(tunnel);
        expect_namespace_as_it_began();
    }
}

TEST_F(TunnelTest, UnsetUserOwnsTheDeviceAsRoot) {
    EnvVar no_user("USER", nullptr);
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());
    auto link = support::ip_j({"-d", "link", "show", "dev", kTunDevice});
    EXPECT_EQ(link[0]["linkinfo"]["info_data"].value("user", ""), "root");
}

TEST_F(TunnelTest, FailuresBeforeTheBridgeLeaveNothingBehind) {
    support::HostsFile hosts("127.0.0.1 localhost\n2001:db8::9 six.test\n");
    enum Net { uplink, no_default_route, default_without_gateway, no_uplink };
    struct Case {
        const char* what;
        std::string address = "203.0.113.7";
        Net net = uplink;
        PkexecShim::Mode pkexec = PkexecShim::Mode::runs;
        bool bridge = true;
        std::string want;
        int prompts = 0;
    };
    const Case cases[] = {
        {.what = "IPv6 literal", .address = "2001:db8::7", .want = kNoAddress},
        {.what = "bracketed IPv6", .address = "[2001:db8::7]", .want = kNoAddress},
        {.what = "IPv6-only name", .address = "six.test", .want = kNoAddress},
        {.what = "unknown name", .address = "nowhere.invalid", .want = kNoAddress},
        {.what = "empty address", .address = "", .want = kNoAddress},
        {.what = "shell text as address", .address = "$(reboot)", .want = kNoAddress},
        {.what = "no default route", .net = no_default_route, .want = kNoGateway},
        {.what = "default route without gateway", .net = default_without_gateway, .want = kNoGateway},
        {.what = "no network at all", .net = no_uplink, .want = kNoGateway},
        {.what = "no pkexec", .pkexec = PkexecShim::Mode::missing, .want = kNoPolkit},
        {.what = "refused prompt", .pkexec = PkexecShim::Mode::refuses, .want = kRefused, .prompts = 1},
        {.what = "no bridge", .bridge = false, .want = "не найден мост tun2socks: " + bridge().string() +
                                                      ". Переустановите приложение."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace(c.net != no_uplink, c.net == uplink);
        if (c.net == default_without_gateway) {
            ASSERT_TRUE(support::ip({"route", "add", "default", "dev", uplink_.dev}));
            before_ = support::network_snapshot();
        }
        fs::remove(bridge());
        if (c.bridge) fs::create_symlink(FAKE_TUN2SOCKS, bridge());
        PkexecShim pkexec(c.pkexec, bridge());

        TunnelState tunnel;
        auto st = bring_tunnel_up(core_, logs_, c.address, 10808, tunnel);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.want);
        EXPECT_EQ(pkexec.calls(), c.prompts);
        EXPECT_TRUE(tunnel.routes.empty());
        EXPECT_FALSE(tunnel.tun2socks);
        EXPECT_FALSE(tunnel.up);
        EXPECT_FALSE(tun_exists());
        expect_namespace_as_it_began();
    }
}

TEST_F(TunnelTest, BridgeThatExitsAtOnceIsReportedWithItsLogAfterTheTeardown) {
    EnvVar mode("FAKE_TUN2SOCKS_MODE", "exit");
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "мост не смог открыть интерфейс.\n"
              "fake tun2socks: device tun://vmvpn0\n"
              "fake tun2socks: cannot open tun://vmvpn0\n"
              "fake tun2socks: giving up");
    // Removed before the reply, by a root script of its own.
    EXPECT_FALSE(tun_exists());
    ASSERT_EQ(pkexec.calls(), 2);
    EXPECT_EQ(pkexec.script(2), teardown_script({"10.77.0.2", "vmt0"}, {"203.0.113.7"}));
    EXPECT_FALSE(tunnel.up);
    EXPECT_FALSE(tunnel.tun2socks);
    EXPECT_THAT(app_log(), Not(HasSubstr("туннель поднят")));
    expect_namespace_as_it_began();

    teardown_tunnel(tunnel);  // the failure path's stop: nothing left to do
    EXPECT_EQ(pkexec.calls(), 2);
}

TEST_F(TunnelTest, InterfaceThatNeverComesUpTimesOutAndIsRemoved) {
    EnvVar mode("FAKE_TUN2SOCKS_MODE", "idle");
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "мост не смог открыть интерфейс.\nfake tun2socks: device tun://vmvpn0");
    ASSERT_EQ(pkexec.calls(), 2);
    EXPECT_FALSE(pkexec.watched_was_running(2)) << "the bridge must be killed before the teardown";
    EXPECT_FALSE(tun_exists());
    expect_namespace_as_it_began();
}

// The bridge's log is opened after the raise, with every IPv4 route already on vmvpn0 and the
// interface still down: anything at the name that could hold the open must not, and what is
// there stays as it was. The bridge then writes nowhere, so a bridge that gives up is
// reported with an empty tail.
TEST_F(TunnelTest, OnlyARegularBridgeLogOfOursTakesTheBridgesOutput) {
    for (const auto& c : support::kOddFiles) {
        for (const char* mode : {"", "exit"}) {
            SCOPED_TRACE(std::string(c.name) + (*mode ? ", a bridge that gives up" : ", a working bridge"));
            fresh_namespace();
            const fs::path log = logs_ / "tun2socks.log";
            fs::remove_all(log);
            fs::remove(log.string() + ".target");
            support::place_odd_file(c.kind, log);
            EnvVar bridge_mode("FAKE_TUN2SOCKS_MODE", *mode ? mode : nullptr);
            PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
            TunnelState tunnel;
            std::optional<Status> st;
            EXPECT_TRUE(support::returns_in_time(
                [&] { st.emplace(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel)); },
                std::chrono::seconds(15), log))
                << "the connect was held after the raise";
            ASSERT_TRUE(st);
            if (*mode) {
                ASSERT_FALSE(st->ok());
                EXPECT_EQ(st->error(), "мост не смог открыть интерфейс.\n");
            } else {
                EXPECT_TRUE(st->ok()) << st->error();
                EXPECT_TRUE(tunnel.up);
            }
            teardown_tunnel(tunnel);
            EXPECT_EQ(support::odd_file_change(c.kind, log), "");
            expect_namespace_as_it_began();
        }
    }
}

TEST_F(TunnelTest, BridgeThatCannotStartLeavesTheRoutesForTheStop) {
    fs::remove(bridge());
    support::write_file(bridge(), "not a program\n");  // exists, but cannot be executed
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "не удалось запустить мост: " + std::string(std::strerror(EACCES)));
    EXPECT_TRUE(tunnel.up);
    EXPECT_EQ(tunnel.routes, std::vector<std::string>{"203.0.113.7"});
    EXPECT_TRUE(tun_exists());

    teardown_tunnel(tunnel);
    EXPECT_FALSE(tun_exists());
    expect_namespace_as_it_began();
}

TEST_F(TunnelTest, HalfRaisedTunnelIsLeftForCleanupStale) {
    // A default route whose gateway is only reachable "onlink": the raise's host route line,
    // which has no such flag, fails after the device has been made.
    fresh_namespace(true, false);
    ASSERT_TRUE(support::ip({"route", "add", "default", "via", "10.99.0.1", "dev", uplink_.dev, "onlink"}));
    before_ = support::network_snapshot();
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    {
        TunnelState tunnel;
        auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), kRefused);
        EXPECT_FALSE(tunnel.up);
    }
    EXPECT_TRUE(tun_exists()) << "set -e stops the script after the device was added";
    EXPECT_EQ(pkexec.calls(), 1) << "nothing recorded, so nothing torn down";

    cleanup_stale(core_);
    EXPECT_FALSE(tun_exists());
    EXPECT_EQ(pkexec.calls(), 2);
    EXPECT_EQ(pkexec.script(2), leftover_script());
    EXPECT_THAT(app_log(), HasSubstr(kLeftoverLine + "\n"));
    expect_namespace_as_it_began();
}

// Where IPv6 works, a refusal that cannot be put in place (a route of another program's holds
// the place of either half) fails the raise rather than letting IPv6 past the tunnel, and
// before anything else was changed: the other program's route stays and nothing of ours is
// left, the other half's refusal included.
TEST_F(TunnelTest, AnIpv6RefusalThatCannotBeAddedFailsTheRaiseWithNothingLeft) {
    for (const char* half : {"::/1", "8000::/1"}) {
        SCOPED_TRACE(half);
        fresh_namespace();
        ASSERT_TRUE(support::ip({"-6", "route", "add", "unreachable", half, "metric", "1"}));
        before_ = support::network_snapshot();
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
        {
            TunnelState tunnel;
            auto st = bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), kRefused);
            EXPECT_FALSE(tunnel.up);
        }
        EXPECT_EQ(pkexec.calls(), 1);
        EXPECT_FALSE(tun_exists());
        EXPECT_EQ(our_ipv6_routes(), std::vector<std::string>{});
        expect_namespace_as_it_began();
    }
}

// What a run killed without its stop leaves: the device with its split routes, the bridge
// attached to it and the core.
class LeftoversTest : public TunnelTest {
protected:
    void SetUp() override {
        TunnelTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(leave_a_tunnel());
        auto core = new_command((core_ / "xray").string()).args({"run", "-c", "x.json"}).spawn();
        auto bridge_run = new_command(bridge().string()).args({"--device", "tun://vmvpn0"}).spawn();
        ASSERT_TRUE(core.ok());
        ASSERT_TRUE(bridge_run.ok());
        old_core_.emplace(std::move(core.value()));
        old_bridge_.emplace(std::move(bridge_run.value()));
    }

    static bool ended_by_sigterm(Child& c) {
        auto st = wait_a_little(c);
        return st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM;
    }

    std::optional<Child> old_core_, old_bridge_;
};

TEST_F(LeftoversTest, CleanupStaleEndsThemAndRemovesTheInterface) {
    PkexecShim pkexec(PkexecShim::Mode::runs);
    cleanup_stale(core_);
    EXPECT_TRUE(ended_by_sigterm(*old_core_));
    EXPECT_TRUE(ended_by_sigterm(*old_bridge_));
    EXPECT_FALSE(tun_exists());
    EXPECT_THAT(routes(), Not(testing::Contains(HasSubstr("vmvpn0"))));
    ASSERT_EQ(pkexec.calls(), 1);
    EXPECT_EQ(pkexec.script(1), leftover_script());
    EXPECT_EQ(app_log(), kLeftoverLine + "\n");
}

TEST_F(LeftoversTest, WithoutPkexecTheInterfaceStays) {
    PkexecShim pkexec(PkexecShim::Mode::missing);
    cleanup_stale(core_);
    EXPECT_TRUE(ended_by_sigterm(*old_core_));
    EXPECT_TRUE(ended_by_sigterm(*old_bridge_));
    EXPECT_TRUE(tun_exists());
    EXPECT_EQ(app_log(), "");
}

TEST_F(LeftoversTest, RaiseCleansUpFirstSoItDoesNotTripOverTheOldDevice) {
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge());
    TunnelState tunnel;
    ASSERT_TRUE(bring_tunnel_up(core_, logs_, "203.0.113.7", 10808, tunnel).ok());
    EXPECT_TRUE(ended_by_sigterm(*old_bridge_));
    EXPECT_FALSE(old_core_->try_wait()) << "the raise leaves cores alone";
    ASSERT_EQ(pkexec.calls(), 2);
    EXPECT_EQ(pkexec.script(1), leftover_script());
    EXPECT_EQ(pkexec.script(2), raise_script("nobody", {"10.77.0.2", "vmt0"}, {"203.0.113.7"}, true));
    EXPECT_EQ(app_log(), kLeftoverLine + "\nшлюз: 10.77.0.2 через vmt0\nтуннель поднят\n");
}

// The clean-up of a later start, in a process of its own (the probe, a program of ours), while
// the core and the bridge it finds were started by another process: by a running instance of
// the same program, whose core and tunnel are live and must stay, or by something else, which
// makes them left-overs. The test process is a subreaper, so the children of a parent that
// ends come to it, and it reaps them to read how they ended.
class LaterStartTest : public TunnelTest {
protected:
    Subreaper subreaper_;

    // Core and bridge with the command lines a run gives them, for `engine_probe instance`.
    std::vector<std::string> children() const {
        return {(core_ / "xray").string(), "run", "-c", "x.json", "--", bridge().string(), "--device", "tun://vmvpn0"};
    }

    // The parent and the children it started; whatever still runs goes with the record, on
    // every way out of a case.
    struct Parent {
        Child handle;
        pid_t core = -1, bridge = -1, third = -1;
        Parent() = default;
        Parent(const Parent&) = delete;
        Parent& operator=(const Parent&) = delete;
        ~Parent() {
            handle.kill();
            (void)handle.wait();
            for (pid_t pid : {core, bridge, third}) {
                if (pid <= 0) continue;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    };
    // Starts `argv` and waits for the pid file it writes once its core and bridge run. A
    // parent that runs the clean-up itself may end them before the test could look: the
    // probe starts that clean-up only once they run as themselves, and the case reads the
    // outcome from how they ended.
    enum class Look { for_the_children, at_the_pids_only };
    void start_parent(Parent& p, const std::vector<std::string>& argv, const fs::path& pids,
                      Look look = Look::for_the_children) {
        auto started = new_command(argv[0]).args({argv.begin() + 1, argv.end()}).spawn();
        ASSERT_TRUE(started.ok());
        p.handle = std::move(started.value());
        EXPECT_TRUE(eventually([&] { return fs::exists(pids); }));
        std::istringstream in(support::read_file(pids));
        in >> p.core >> p.bridge >> p.third;
        EXPECT_GT(p.core, 0);
        EXPECT_GT(p.bridge, 0);
        if (look == Look::at_the_pids_only) return;
        // A shell writes the pids as soon as it has forked: the clean-up must find the
        // programs themselves.
        EXPECT_TRUE(eventually([&] { return runs(p.core, core_ / "xray") && runs(p.bridge, bridge()); }));
    }

    static bool runs(pid_t pid, const fs::path& exe) {
        auto args = cmdline_of(pid);
        return !args.empty() && args[0] == exe.string();
    }

    static bool eventually(const std::function<bool()>& done) { return support::wait_for(done, std::chrono::seconds(60)); }

    // Each row of a table starts in a namespace of its own with a tunnel in place and no log.
    void start_row(const std::string& owner = "root") {
        fresh_namespace();
        ASSERT_NO_FATAL_FAILURE(leave_a_tunnel(owner));
        fs::remove(logs_ / "app.log");
    }

    void cleanup_stale_from(const fs::path& program) {
        auto run = run_captured(program.string(), {"cleanup-stale", core_.string(), (logs_ / "app.log").string()});
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->exited_zero()) << run->err;
    }
};

TEST_F(LaterStartTest, LeavesTheCoreAndTunnelOfARunningInstanceAndEndsLeftOvers) {
    enum Kind { instance, instance_of_a_replaced_build, copy_elsewhere, restarting_instance, crashed_run, namesake };
    struct Case { const char* what; Kind parent; bool live; };
    const Case cases[] = {
        {"a running instance", instance, true},
        {"an instance whose executable was replaced since it started", instance_of_a_replaced_build, true},
        // A byte copy at another path, with the same data and core directories: its own
        // executable is another file, and only the instance lock tells it is running.
        {"a copy of the program at another path", copy_elsewhere, true},
        // The updater's restart: the instance starts the program again and ends, leaving its
        // core to the new start.
        {"the instance that started the cleaning one", restarting_instance, false},
        {"a run that ended without its stop", crashed_run, false},
        // Name and command line like ours, but another executable: anyone can start that.
        {"a process that only takes our program's name", namesake, false},
    };
    const std::string done = "clean-up done\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start_row());
        const fs::path log = logs_ / "app.log";
        const fs::path pids = dir_ / (std::string("pids-") + std::to_string(c.parent));
        fs::path cleaner = ENGINE_PROBE;
        std::vector<std::string> argv;
        auto with_children = [&](std::vector<std::string> head, std::vector<std::string> more = {}) {
            auto tail = children();
            head.insert(head.end(), tail.begin(), tail.end());
            head.insert(head.end(), more.begin(), more.end());
            return head;
        };
        const std::string data = logs_.string();
        switch (c.parent) {
        case instance:
            argv = with_children({ENGINE_PROBE, "instance", data, pids.string()});
            break;
        case instance_of_a_replaced_build:
            fs::create_directories(dir_ / "app");
            cleaner = dir_ / "app" / "engine_probe";
            fs::copy_file(ENGINE_PROBE, cleaner, fs::copy_options::overwrite_existing);
            argv = with_children({cleaner.string(), "instance", data, pids.string()});
            break;
        case copy_elsewhere: {
            fs::create_directories(dir_ / "copy");
            const fs::path copy = dir_ / "copy" / "engine_probe";
            fs::copy_file(ENGINE_PROBE, copy, fs::copy_options::overwrite_existing);
            argv = with_children({copy.string(), "instance", data, pids.string()});
            break;
        }
        case restarting_instance:
            argv = with_children({ENGINE_PROBE, "instance", data, pids.string()},
                                 {"--restart", ENGINE_PROBE, "cleanup-stale", core_.string(), log.string()});
            break;
        case crashed_run:
            argv = with_children({ENGINE_PROBE, "orphan", data, pids.string()});
            break;
        case namesake: {
            fs::create_directories(dir_ / "elsewhere");
            const fs::path fake = dir_ / "elsewhere" / "engine_probe";
            fs::copy_file("/bin/sleep", fake, fs::copy_options::overwrite_existing);
            // Starts the two, then becomes the look-alike, which keeps them as its children.
            argv = {"/bin/sh", "-c",
                    "\"$1\" run -c x.json & c=$!; \"$2\" --device tun://vmvpn0 & b=$!; "
                    "printf '%s\\n%s\\n' \"$c\" \"$b\" > \"$3.part\" && mv \"$3.part\" \"$3\"; exec \"$0\" 100000",
                    fake.string(), (core_ / "xray").string(), bridge().string(), pids.string()};
            break;
        }
        }
        auto tools = PkexecShim::default_tools();
        tools.push_back("mv");
        PkexecShim pkexec(PkexecShim::Mode::runs, {}, tools);
        Parent parent;
        ASSERT_NO_FATAL_FAILURE(start_parent(parent, argv, pids,
                                             c.parent == restarting_instance ? Look::at_the_pids_only
                                                                             : Look::for_the_children));
        if (c.parent == crashed_run) (void)parent.handle.wait();  // its children are ours now
        if (c.parent == namesake) {
            const std::string fake = (dir_ / "elsewhere" / "engine_probe").string();
            EXPECT_TRUE(eventually([&] { return cmdline_of(parent.handle.pid()) == std::vector<std::string>{fake, "100000"}; }));
        }
        if (c.parent == instance_of_a_replaced_build) {
            // An update writes the new build beside the old one and renames it over.
            fs::copy_file(ENGINE_PROBE, cleaner.string() + ".new", fs::copy_options::overwrite_existing);
            fs::rename(cleaner.string() + ".new", cleaner);
        }

        if (c.parent == restarting_instance) {
            EXPECT_TRUE(eventually([&] { return support::read_file(log).find(done) != std::string::npos; }));
        } else {
            cleanup_stale_from(cleaner);
        }

        if (c.live) {
            EXPECT_TRUE(tun_exists());
            EXPECT_EQ(pkexec.calls(), 0);
            EXPECT_EQ(support::read_file(log), done);
        } else {
            EXPECT_FALSE(tun_exists());
            ASSERT_EQ(pkexec.calls(), 1);
            EXPECT_EQ(pkexec.script(1), leftover_script());
            EXPECT_EQ(support::read_file(log), kLeftoverLine + "\n" + done);
        }
        parent.handle.kill();
        (void)parent.handle.wait();
        const int want = c.live ? SIGKILL : SIGTERM;
        EXPECT_EQ(ending_signal(parent.core), want) << "the core";
        EXPECT_EQ(ending_signal(parent.bridge), want) << "the bridge";
    }
}

// A second person on the same machine, whose start and quit run the clean-ups as this user
// (root here, as a test can be another user only as root) while the first person's tunnel
// is up: a device another user owns, or one that another user's bridge serves (from this
// core directory or a copy of the program elsewhere), is no left-over of this user's, and
// it stays with its routes and that bridge. This user's own left-over tunnel still goes.
TEST_F(LaterStartTest, AnotherUsersTunnelOrBridgeIsNotALeftOver) {
    constexpr uid_t kOther = 4242;  // no user of that number exists
    enum Bridge { none, here, elsewhere };
    struct Case { const char* what; std::string owner; Bridge bridge; bool left_over; };
    const Case cases[] = {
        {"a device of another user's without a name", std::to_string(kOther), none, false},
        {"a device of another named user's", "nobody", none, false},
        {"this user's device with another user's bridge", "root", here, false},
        {"this user's device with another user's bridge from a copy elsewhere", "root", elsewhere, false},
        {"this user's device, its bridge gone", "root", none, true},
    };
    const fs::path elsewhere_bridge = dir_ / "copy" / "core" / "tun2socks";
    fs::create_directories(elsewhere_bridge.parent_path());
    fs::create_symlink(FAKE_TUN2SOCKS, elsewhere_bridge);
    EnvVar user("USER", "root");
    const fs::path log = logs_ / "app.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start_row(c.owner));
        ASSERT_TRUE(support::ip({"route", "add", "203.0.113.7", "via", "10.77.0.2", "dev", "vmt0", "proto", "86"}));
        const auto link = support::ip_j({"link", "show", "dev", kTunDevice});
        const auto their_routes = routes();

        std::optional<Child> theirs;
        if (c.bridge != none) {
            // As the other user, and idle: a device of root's does not take them.
            EnvVar idle("FAKE_TUN2SOCKS_MODE", "idle");
            const fs::path path = c.bridge == here ? bridge() : elsewhere_bridge;
            auto started = new_command("setpriv")
                               .args({"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                      "--clear-groups", path.string(), "--device", "tun://vmvpn0"})
                               .stderr_to(Stdio::null())
                               .spawn();
            ASSERT_TRUE(started.ok());
            theirs.emplace(std::move(started.value()));
            EXPECT_TRUE(eventually([&] { return runs(theirs->pid(), path); }));
        }
        PkexecShim pkexec(PkexecShim::Mode::runs);
        cleanup_stale_from(ENGINE_PROBE);
        auto quit = run_captured(ENGINE_PROBE, {"cleanup-stale", core_.string(), log.string(), (core_ / "xray").string()});
        ASSERT_TRUE(quit);
        EXPECT_TRUE(quit->exited_zero()) << quit->err;

        if (c.left_over) {
            EXPECT_FALSE(tun_exists());
            EXPECT_EQ(our_host_routes(), nlohmann::json::array());
            ASSERT_EQ(pkexec.calls(), 1);
            EXPECT_EQ(support::read_file(log), kLeftoverLine + "\nclean-up done\nclean-up done\n");
        } else {
            EXPECT_EQ(support::ip_j({"link", "show", "dev", kTunDevice}), link);
            EXPECT_EQ(routes(), their_routes);
            EXPECT_EQ(pkexec.calls(), 0);
            EXPECT_EQ(support::read_file(log), "clean-up done\nclean-up done\n");
        }
        if (theirs) {
            EXPECT_FALSE(theirs->try_wait()) << "their bridge was ended";
            theirs->kill();
            (void)theirs->wait();
        }
    }
}

// The quit's clean-up runs in the instance itself, after (or, for the watchdog, instead of) the
// engine's stop: the instance's own core is not spared.
TEST_F(LaterStartTest, TheCleaningProcesssOwnCoreIsEnded) {
    fs::remove(core_ / "xray");
    fs::create_symlink(FAKE_TUN2SOCKS, core_ / "xray");
    PkexecShim pkexec(PkexecShim::Mode::runs);
    auto run = run_captured(ENGINE_PROBE, {"cleanup-stale", core_.string(), (logs_ / "app.log").string(),
                                           (core_ / "xray").string()});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero()) << run->err;
    EXPECT_EQ(run->out, "own core ended by " + std::to_string(SIGTERM) + "\n");
    EXPECT_EQ(pkexec.calls(), 0);
}

// The immutable mark on a file, put on and taken off as chattr does; false when this file
// system or this process cannot.
bool mark_immutable(const fs::path& file, bool on) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

std::optional<struct stat> lstat_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// What stands at the lock's name before either instance starts, none of it a regular file of
// theirs that they could simply open and lock. Beside a running instance, a byte copy of the
// program (for which only the lock tells that the instance runs) starts, and later quits. Both
// run as root without the powers that let root open another user's files, as a person's
// programs meet the file a root run left. What is not theirs is replaced; what cannot be
// replaced leaves both without the lock, and then neither of the copy's clean-ups ends
// anything, and the log says why.
TEST_F(LaterStartTest, ALockThatCannotBeHadByOpeningItStillKeepsTheCopysHandsOff) {
    enum Kind { others_file, dangling_link, held_others_file, immutable_others_file, full_directory };
    struct Case { const char* what; Kind kind; std::string why; };
    const Case cases[] = {
        {"a file of another user, as a root run leaves it", others_file, ""},
        {"a link to where nothing is", dangling_link, ""},
        // Another user's instance may hold it: that lock is not ours to take away.
        {"another user's file that a process holds locked", held_others_file,
         "то, что на его месте, держит другой процесс"},
        {"another user's file that cannot be replaced", immutable_others_file,
         std::string("не заменить то, что на его месте: ") + std::strerror(EPERM)},
        {"a directory with something in it", full_directory,
         std::string("не заменить то, что на его месте: ") + std::strerror(EISDIR)},
    };
    const std::vector<std::string> without_root_powers = {
        "setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner"};
    const fs::path copy = dir_ / "copy" / "engine_probe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(ENGINE_PROBE, copy, fs::copy_options::overwrite_existing);
    const fs::path name = logs_ / "instance.lock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start_row());
        const fs::path log = logs_ / "app.log";
        fs::remove_all(name);
        UniqueFd holder;
        switch (c.kind) {
        case others_file:
        case held_others_file:
        case immutable_others_file:
            support::write_file(name, "");
            ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
            break;
        case dangling_link:
            fs::create_symlink(dir_ / "gone" / "instance.lock", name);
            break;
        case full_directory:
            fs::create_directories(name);
            support::write_file(name / "kept", "");
            break;
        }
        if (c.kind == held_others_file) {
            holder.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
            struct flock shared {};
            shared.l_type = F_RDLCK;
            shared.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &shared), 0);
        }
        if (c.kind == immutable_others_file && !mark_immutable(name, true)) {
            std::cout << "no immutable files here; case left out: " << c.what << "\n";
            continue;
        }
        struct Unmark {
            fs::path file;
            ~Unmark() { (void)mark_immutable(file, false); }
        } unmark{c.kind == immutable_others_file ? name : fs::path()};
        const auto before = lstat_of(name);
        ASSERT_TRUE(before);

        auto tools = PkexecShim::default_tools();
        tools.push_back("setpriv");
        PkexecShim pkexec(PkexecShim::Mode::runs, {}, tools);
        const fs::path pids = dir_ / ("pids-lock-" + std::to_string(c.kind));
        auto instance = without_root_powers;
        for (const auto& arg : {std::string(ENGINE_PROBE), std::string("instance"), logs_.string(), pids.string()})
            instance.push_back(arg);
        for (const auto& arg : children()) instance.push_back(arg);
        Parent parent;
        ASSERT_NO_FATAL_FAILURE(start_parent(parent, instance, pids));

        auto copy_run = [&](std::vector<std::string> tail) {
            std::vector<std::string> args(without_root_powers.begin() + 1, without_root_powers.end());
            args.push_back(copy.string());
            args.insert(args.end(), tail.begin(), tail.end());
            return run_captured(without_root_powers[0], args);
        };
        auto start = copy_run({"cleanup-stale", core_.string(), log.string()});
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->exited_zero()) << start->err;
        auto quit = copy_run({"cleanup-stale", core_.string(), log.string(), (core_ / "xray").string()});
        ASSERT_TRUE(quit);
        EXPECT_TRUE(quit->exited_zero()) << quit->err;
        EXPECT_EQ(quit->out, "own core ended by " + std::to_string(SIGKILL) + "\n") << "the quit ends nothing";

        EXPECT_TRUE(tun_exists());
        EXPECT_EQ(pkexec.calls(), 0);
        const auto after = lstat_of(name);
        ASSERT_TRUE(after);
        if (c.why.empty()) {
            EXPECT_EQ(support::read_file(log), "clean-up done\nclean-up done\n");
            EXPECT_TRUE(S_ISREG(after->st_mode));
            EXPECT_EQ(after->st_uid, ::geteuid());
        } else {
            const std::string line = "не удалось взять instance.lock (" + c.why +
                                     ") — не понять, работает ли другой экземпляр, остатки прошлого "
                                     "запуска не трогаю\n";
            EXPECT_EQ(support::read_file(log), line + "clean-up done\n" + line + "clean-up done\n");
            EXPECT_EQ(after->st_ino, before->st_ino) << "what stood there stays";
        }
        parent.handle.kill();
        (void)parent.handle.wait();
        EXPECT_EQ(ending_signal(parent.core), SIGKILL) << "the core";
        EXPECT_EQ(ending_signal(parent.bridge), SIGKILL) << "the bridge";
    }
    fs::remove_all(name);
}

// Nothing of ours: routes that others set, to a server too, and one of our protocol number
// outside the main table (which no raise of ours makes) are no reason to ask for root.
TEST_F(TunnelTest, CleanupStaleOnACleanMachineAsksForNothing) {
    using Lines = std::vector<std::vector<std::string>>;  // `ip route add` arguments
    struct Case { const char* what; Lines theirs; };
    const Case cases[] = {
        {"nothing but the uplink", {}},
        {"host routes of the person's and another program's",
         {{"203.0.113.7", "via", "10.77.0.2", "dev", "vmt0"},
          {"198.51.100.9", "via", "10.77.0.3", "dev", "vmt0", "proto", "static"},
          {"192.0.2.0/24", "via", "10.77.0.3", "dev", "vmt0", "proto", "87"}}},
        {"our protocol number in another table", {{"203.0.113.7", "via", "10.77.0.2", "dev", "vmt0", "proto", "86", "table", "7"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        for (auto line : c.theirs) {
            line.insert(line.begin(), {"route", "add"});
            ASSERT_TRUE(support::ip(line));
        }
        before_ = support::network_snapshot();
        fs::remove(logs_ / "app.log");
        PkexecShim pkexec(PkexecShim::Mode::runs);
        pkexec.count_runs_of("pgrep");
        cleanup_stale(core_);
        EXPECT_EQ(pkexec.runs_of("pgrep"), 2);
        EXPECT_EQ(pkexec.calls(), 0);
        EXPECT_EQ(app_log(), "");
        expect_namespace_as_it_began();
    }
}

TEST_F(TunnelTest, TeardownOfAnEmptyRecordDoesNothing) {
    PkexecShim pkexec(PkexecShim::Mode::runs);
    TunnelState tunnel;
    teardown_tunnel(tunnel);
    EXPECT_EQ(pkexec.calls(), 0);
}

TEST_F(TunnelTest, RunRootScriptReportsTheScriptsExitStatus) {
    {
        PkexecShim pkexec(PkexecShim::Mode::runs);
        EXPECT_TRUE(run_root_script("true"));
        EXPECT_FALSE(run_root_script("exit 4"));
        EXPECT_FALSE(run_root_script("kill -9 $$"));
        EXPECT_EQ(pkexec.script(1), "true");
    }
    {
        PkexecShim pkexec(PkexecShim::Mode::refuses);
        EXPECT_FALSE(run_root_script("true"));
    }
    {
        PkexecShim pkexec(PkexecShim::Mode::missing);
        EXPECT_FALSE(run_root_script("true"));
    }
}

// The whole connect in all-traffic mode: the stand-in core (v2ray behind tests/support/xray)
// on the namespace's own loopback, then the tunnel; the stop must leave the namespace as it
// found it. The namespace has its own loopback, so the preferred ports are free here.
class TunConnectTest : public TunnelTest {
protected:
    static ServerEntry server() {
        return ServerEntry{"Тест · Амстердам", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})",
                           "203.0.113.7", "tcp", "none"};
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::string text = app_log(), line;
        std::istringstream in(text);
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    static std::vector<std::string> tools() {
        auto t = PkexecShim::default_tools();
        t.insert(t.end(), {"gsettings", "kwriteconfig5", "kwriteconfig6"});
        return t;
    }

    support::DesktopSandbox desk_;  // the stop's proxy check reads a private keyfile
};

TEST_F(TunConnectTest, ConnectThenStopLeavesTheNamespaceAsItBegan) {
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
    EnvVar user("USER", "root");
    {
        EngineState state(core_, logs_);
        Status st = engine_connect(state, server(), true);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(state.state, ConnectionState::connected);
        EXPECT_EQ(state.mode, ConnectionMode::tun);
        ASSERT_TRUE(state.core);
        ASSERT_TRUE(state.tunnel.tun2socks);
        EXPECT_TRUE(state.tunnel.up);
        EXPECT_THAT(cmdline_of(state.tunnel.tun2socks->pid()),
                    testing::Contains("socks5://127.0.0.1:" + std::to_string(state.socks_port)));
        EXPECT_THAT(routes(), testing::IsSupersetOf({"0.0.0.0/1 dev vmvpn0", "128.0.0.0/1 dev vmvpn0",
                                                     "203.0.113.7 via 10.77.0.2 dev vmt0"}));
        EXPECT_THAT(log_lines(), ElementsAre("подключение: сервер «Тест · Амстердам», режим весь трафик",
                                             "ядро: " + (core_ / "xray").string(), "ядро слушает порт",
                                             "шлюз: 10.77.0.2 через vmt0", "туннель поднят"));
        const pid_t core_pid = state.core->pid(), bridge_pid = state.tunnel.tun2socks->pid();

        engine_stop(state);
        EXPECT_EQ(state.state, ConnectionState::disconnected);
        EXPECT_FALSE(state.core);
        EXPECT_FALSE(state.tunnel.tun2socks);
        EXPECT_FALSE(state.tunnel.up);
        EXPECT_NE(::kill(core_pid, 0), 0);
        EXPECT_NE(::kill(bridge_pid, 0), 0);
        ASSERT_EQ(pkexec.calls(), 2);
        EXPECT_FALSE(pkexec.watched_was_running(2));
        expect_namespace_as_it_began();
    }
    EXPECT_EQ(pkexec.calls(), 2) << "destroying a stopped state asks for nothing";
}

// The person's host route to the server and another VPN that comes up while ours is connected:
// after the disconnect the table is the one from before, with the other VPN's route added.
TEST_F(TunConnectTest, ConnectThenStopKeepsThePersonsHostRouteAndAnotherVpnsRoute) {
    ASSERT_TRUE(support::ip({"route", "add", "203.0.113.7", "via", "10.77.0.3", "dev", "vmt0"}));
    ASSERT_TRUE(support::ip({"tuntap", "add", "dev", "othervpn", "mode", "tun"}));
    ASSERT_TRUE(support::ip({"link", "set", "dev", "othervpn", "up"}));
    before_ = support::network_snapshot();
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
    EnvVar user("USER", "root");
    EngineState state(core_, logs_);
    Status st = engine_connect(state, server(), true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(state.tunnel.routes.empty());
    EXPECT_THAT(routes(), testing::IsSupersetOf({"0.0.0.0/1 dev vmvpn0", "128.0.0.0/1 dev vmvpn0",
                                                 "203.0.113.7 via 10.77.0.3 dev vmt0"}));
    ASSERT_TRUE(support::ip({"route", "replace", "0.0.0.0/1", "dev", "othervpn"}));

    engine_stop(state);
    EXPECT_EQ(state.state, ConnectionState::disconnected);
    EXPECT_FALSE(tun_exists());
    EXPECT_THAT(routes(), testing::Contains("0.0.0.0/1 dev othervpn"));
    ASSERT_TRUE(support::ip({"route", "del", "0.0.0.0/1", "dev", "othervpn"}));
    expect_namespace_as_it_began();
}

// A dual-stack network with sites of both families beyond the uplink. Before the connect and
// after the stop they answer through the uplink. While all traffic goes through the tunnel,
// IPv4 reaches them from the tunnel's own address, and IPv6 beyond the machine's own links
// is refused in the connect call itself, in both halves of the address space, so that a
// program falls back to IPv4 at once; the link's own IPv6 neighbour stays reachable.
TEST_F(TunConnectTest, Ipv6BeyondTheLinksIsRefusedWhileUpAndIpv4GoesThroughTheTunnel) {
    using support::FarSide;
    fresh_namespace(false);
    FarSide far;
    before_ = support::network_snapshot();
    EnvVar relay("FAKE_TUN2SOCKS_RELAY", far.relay_target().c_str());
    PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
    EnvVar user("USER", "root");
    auto at = [&](const char* address, std::uint16_t port) { return support::describe(support::reach(address, port)); };
    const std::string refused = std::string("refused at once: ") + std::strerror(EHOSTUNREACH);

    EXPECT_EQ(at(FarSide::kSite4, far.port4()), "answered 10.77.0.1");
    EXPECT_EQ(at(FarSide::kSite6, far.port6()), "answered 2001:db8:77::1");
    EXPECT_EQ(at(FarSide::kSite6High, far.port6()), "answered 2001:db8:77::1");
    {
        EngineState state(core_, logs_);
        Status st = engine_connect(state, server(), true);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(at(FarSide::kSite6, far.port6()), refused);
        EXPECT_EQ(at(FarSide::kSite6High, far.port6()), refused);
        EXPECT_EQ(at("2001:db8:77::2", far.port6()), "answered 2001:db8:77::1") << "on the link";
        EXPECT_EQ(at(FarSide::kSite4, far.port4()), "answered 198.18.0.1") << "through the tunnel";
        EXPECT_EQ(our_ipv6_routes(), kIpv6Refused);

        engine_stop(state);
        EXPECT_EQ(pkexec.calls(), 2);
    }
    EXPECT_EQ(at(FarSide::kSite4, far.port4()), "answered 10.77.0.1");
    EXPECT_EQ(at(FarSide::kSite6, far.port6()), "answered 2001:db8:77::1");
    EXPECT_EQ(at(FarSide::kSite6High, far.port6()), "answered 2001:db8:77::1");
    expect_namespace_as_it_began();
}

// With IPv6 switched off, by its sysctl or with none in the kernel at all (no
// /proc/sys/net/ipv6, where `ip -6` fails), the connect goes through as before.
TEST_F(TunConnectTest, WithIpv6SwitchedOffTheConnectGoesThroughAsBefore) {
    enum Off { by_sysctl, not_in_the_kernel };
    struct Case { const char* what; Off off; };
    const Case cases[] = {{"disable_ipv6 on every interface", by_sysctl},
                          {"no /proc/sys/net/ipv6", not_in_the_kernel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        std::optional<support::HiddenDir> hidden;
        if (c.off == by_sysctl) {
            for (const char* conf : {"all", "default", "lo", "vmt0", "vmt1"})
                support::write_file(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6", "1");
        } else {
            hidden.emplace("/proc/sys/net");
        }
        ASSERT_EQ(fs::exists("/proc/sys/net/ipv6"), c.off == by_sysctl);
        before_ = support::network_snapshot();
        fs::remove(logs_ / "app.log");
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
        EnvVar user("USER", "root");
        EngineState state(core_, logs_);
        Status st = engine_connect(state, server(), true);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_TRUE(state.tunnel.up);
        EXPECT_EQ(route_dev("192.0.2.1"), kTunDevice);
        EXPECT_EQ(pkexec.script(1).find("ip -6 ") != std::string::npos, c.off == by_sysctl) << pkexec.script(1);
        engine_stop(state);
        EXPECT_FALSE(tun_exists());
        expect_namespace_as_it_began();
    }
}

TEST_F(TunConnectTest, FailedTunnelEndsDisconnectedWithNothingLeft) {
    struct Case { const char* what; PkexecShim::Mode pkexec; const char* bridge_mode; std::string want; };
    const Case cases[] = {
        {"refused prompt", PkexecShim::Mode::refuses, nullptr, kRefused},
        {"no bridge", PkexecShim::Mode::runs, "gone", "не найден мост tun2socks: " + bridge().string() +
                                                      ". Переустановите приложение."},
        {"no pkexec", PkexecShim::Mode::missing, nullptr, kNoPolkit},
        {"bridge exits", PkexecShim::Mode::runs, "exit",
         "мост не смог открыть интерфейс.\n"
         "fake tun2socks: device tun://vmvpn0\n"
         "fake tun2socks: cannot open tun://vmvpn0\n"
         "fake tun2socks: giving up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        fs::remove(logs_ / "app.log");
        fs::remove(bridge());
        if (std::string(c.bridge_mode ? c.bridge_mode : "") != "gone") fs::create_symlink(FAKE_TUN2SOCKS, bridge());
        EnvVar mode("FAKE_TUN2SOCKS_MODE", c.bridge_mode);
        PkexecShim pkexec(c.pkexec, bridge(), tools());
        EngineState state(core_, logs_);
        Status st = engine_connect(state, server(), true);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.want);
        EXPECT_EQ(state.state, ConnectionState::disconnected);
        EXPECT_EQ(state.mode, ConnectionMode::tun);
        EXPECT_FALSE(state.core);
        EXPECT_FALSE(state.tunnel.up);
        EXPECT_THAT(app_log(), HasSubstr("\n" + log_line("отказ: " + c.want) + "\n"));
        expect_namespace_as_it_began();
    }
}

// The files of an all-traffic connect are the person's alone, new ones and those an earlier
// version left readable by everyone: app.log, the core's configuration and its log, and the
// bridge's log 0600, in a directory that is 0700, also when the connect has to make it.
TEST_F(TunConnectTest, ItsFilesAreThePersonsAloneOldOrNew) {
    const char* const files[] = {"app.log", "xray.log", "xray-config.json", "tun2socks.log"};
    struct Case { const char* what; bool earlier_version; };
    const Case cases[] = {{"as an earlier version left them", true}, {"a data directory the connect makes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        fs::remove_all(logs_);
        if (c.earlier_version) {
            fs::create_directories(logs_);
            fs::permissions(logs_, fs::perms(0755));
            for (const char* f : files) {
                support::write_file(logs_ / f, "earlier\n");
                fs::permissions(logs_ / f, fs::perms(0644));
            }
        }
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
        EnvVar user("USER", "root");
        EngineState state(core_, logs_);
        Status st = engine_connect(state, server(), true);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(support::mode_of(logs_), "700");
        for (const char* f : files) EXPECT_EQ(support::mode_of(logs_ / f), "600") << f;
        engine_stop(state);
        expect_namespace_as_it_began();
    }
}

// A run killed while connected in all-traffic mode (the probe, a real separate process of the
// engine) leaves its device, its split routes, its bridge, its host route to the server,
// which goes through the uplink and so outlives the device, and its refusal of IPv6, which
// is on no device. The next start's clean-up takes those routes too, and nothing else: a
// route of the person's to the same server, IPv6 routes of the person's and another VPN's,
// routes of our protocol number in another table and unrelated routes stay. A connect and a
// disconnect after it then leave nothing of ours. The dead run's core and bridge come to
// the test.
TEST_F(TunConnectTest, TheStartAfterAKilledRunRemovesItsHostRouteAndNoOneElses) {
    Subreaper subreaper;
    enum Since { nothing, interface_taken, only_ipv6_refusal_left, persons_route_added };
    struct Case { const char* what; Since since; std::string said; };
    const Case cases[] = {
        {"as the killed run left it", nothing, kLeftoverLine},
        // What an earlier start's clean-up, which knew no host routes, left of it.
        {"after a clean-up that took the bridge and the interface", interface_taken, kLeftoverRoutesLine},
        // And what one that knew host routes but not the refusal of IPv6 left.
        {"with nothing left but the refusal of IPv6", only_ipv6_refusal_left, kLeftoverRoutesLine},
        {"with a host route of the person's to the server beside ours", persons_route_added, kLeftoverLine},
    };
    const std::vector<std::string> persons = {"203.0.113.7", "via", "10.77.0.3", "dev", "vmt0", "metric", "5"};
    const fs::path log = logs_ / "app.log";
    const std::string done = "clean-up done\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_namespace();
        ASSERT_TRUE(support::ip({"route", "add", "198.51.100.0/24", "via", "10.77.0.3", "dev", "vmt0"}));
        ASSERT_TRUE(support::ip({"route", "add", "203.0.113.7", "via", "10.77.0.2", "dev", "vmt0", "proto", "86", "table", "7"}));
        ASSERT_TRUE(support::ip({"-6", "route", "add", "unreachable", "2001:db8:6::/48"}));
        ASSERT_TRUE(support::ip({"-6", "route", "add", "unreachable", "8000::/1", "metric", "5", "proto", "87"}));
        ASSERT_TRUE(support::ip({"-6", "route", "add", "unreachable", "::/1", "metric", "1", "proto", "86", "table", "7"}));
        before_ = support::network_snapshot();
        fs::remove(log);
        PkexecShim pkexec(PkexecShim::Mode::runs, bridge(), tools());
        EnvVar user("USER", "root");

        auto run = new_command(ENGINE_PROBE)
                       .args({"connect", core_.string(), logs_.string(), server().config, server().address})
                       .spawn();
        ASSERT_TRUE(run.ok());
        Child probe = std::move(run.value());
        ASSERT_TRUE(support::wait_for([&] { return app_log().find("туннель поднят") != std::string::npos; },
                                      std::chrono::seconds(30)))
            << app_log();
        ::kill(probe.pid(), SIGKILL);
        (void)probe.wait();
        ASSERT_EQ(our_host_routes().size(), 1u);
        ASSERT_EQ(our_ipv6_routes(), kIpv6Refused);
        auto bridges = support::processes_mentioning(bridge().string());
        ASSERT_EQ(bridges.size(), 1u);
        // The stand-in core execs v2ray, whose command line no clean-up finds: the test ends it.
        for (pid_t core : support::processes_mentioning((logs_ / "xray-config.json").string())) ending_signal(core);
        if (c.since == interface_taken || c.since == only_ipv6_refusal_left) {
            ASSERT_EQ(::kill(bridges[0], SIGTERM), 0);
            ASSERT_TRUE(support::ip({"link", "del", kTunDevice}));
        }
        if (c.since == only_ipv6_refusal_left) {
            ASSERT_TRUE(support::ip({"-4", "route", "flush", "proto", "86"}));
        }
        if (c.since == persons_route_added) {
            std::vector<std::string> add = {"route", "add"};
            add.insert(add.end(), persons.begin(), persons.end());
            ASSERT_TRUE(support::ip(add));
        }
        const auto persons_route = support::ip_j({"route", "show", "203.0.113.7", "via", "10.77.0.3"});

        const std::string mark = app_log();
        auto start = run_captured(ENGINE_PROBE, {"cleanup-stale", core_.string(), log.string()});
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->exited_zero()) << start->err;
        EXPECT_EQ(app_log().substr(mark.size()), c.said + "\n" + done);
        EXPECT_EQ(ending_signal(bridges[0]), SIGTERM) << "the bridge";
        ASSERT_EQ(pkexec.calls(), 2);
        EXPECT_EQ(pkexec.script(2), leftover_script());
        EXPECT_FALSE(tun_exists());
        EXPECT_EQ(our_host_routes(), nlohmann::json::array());
        EXPECT_EQ(our_ipv6_routes(), std::vector<std::string>{});
        EXPECT_EQ(support::ip_j({"route", "show", "203.0.113.7", "via", "10.77.0.3"}), persons_route);

        {
            EngineState state(core_, logs_);
            Status st = engine_connect(state, server(), true);
            ASSERT_TRUE(st.ok()) << st.error();
            EXPECT_EQ(state.tunnel.routes,
                      c.since == persons_route_added ? std::vector<std::string>{} : std::vector<std::string>{"203.0.113.7"});
            EXPECT_EQ(our_ipv6_routes(), kIpv6Refused);
            engine_stop(state);
        }
        EXPECT_EQ(our_host_routes(), nlohmann::json::array());
        EXPECT_EQ(our_ipv6_routes(), std::vector<std::string>{});
        if (c.since == persons_route_added) {
            std::vector<std::string> del = {"route", "del"};
            del.insert(del.end(), persons.begin(), persons.end());
            ASSERT_TRUE(support::ip(del)) << "the person's route went";
        }
        expect_namespace_as_it_began();
    }
}

}  // namespace
