// The root scripts and the readings of `ip` and resolver output, without running anything as
// root: quoting is shown by running the built script through /bin/sh with a stand-in `ip`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/process.hpp"
#include "engine/server_address.hpp"
#include "engine/tunnel_scripts.hpp"
#include "support/temp_dir.hpp"

using namespace engine;
using nlohmann::json;

namespace {

// Odd user names, gateways and devices, each of which a careless script would split, expand
// or execute.
const std::vector<std::string> kAwkwardValues = {
    "o'brien", "two words", "$(touch pwned)", "back\\slash", "'", "''", "`id`", "a;b", "x\ny", "$HOME", "",
    "tab\there", "-flag", "пользователь",
};

// Runs a script through /bin/sh with a stand-in `ip` first on PATH that records every call's
// arguments. Returns one argument vector per call.
class FakeIp {
public:
    FakeIp() {
        bin_ = dir_ / "bin";
        std::filesystem::create_directory(bin_);
        log_ = dir_ / "ip-args";
        support::write_file(bin_ / "ip",
                            "#!/bin/sh\n"
                            "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " +
                                shell_quote(log_.string()) + "\n");
        ::chmod((bin_ / "ip").c_str(), 0755);
    }

    // Removes the previous log first, so the returned calls belong to this script alone.
    std::vector<std::vector<std::string>> run(const std::string& script) {
        std::filesystem::remove(log_);
        // cwd is the temp dir, so a `touch` that escaped its quotes would leave a file there.
        std::string env_path = "PATH=" + bin_.string() + ":/usr/bin:/bin";
        bool ok = run_ok("/usr/bin/env", {"-C", dir_.path().string(), env_path, "/bin/sh", "-c", script});
        EXPECT_TRUE(ok) << script;
        return parse(support::read_file(log_));
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    static std::vector<std::vector<std::string>> parse(const std::string& raw) {
        std::vector<std::vector<std::string>> calls;
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t nl = raw.find('\n', pos);
            int count = std::stoi(raw.substr(pos, nl - pos));
            pos = nl + 1;
            std::vector<std::string> args;
            for (int i = 0; i < count; ++i) {
                size_t end = raw.find('\0', pos);
                args.push_back(raw.substr(pos, end - pos));
                pos = end + 1;
            }
            calls.push_back(args);
        }
        return calls;
    }

    // Declared before `bin_` and `log_`, so the directory exists before the constructor body uses
    // it, and the fake `ip` and its log live inside it.
    support::TempDir dir_{"velmora-fake-ip"};
    std::filesystem::path bin_, log_;
};

using Args = std::vector<std::string>;

}  // namespace

// Each embedded single quote becomes '\'' (close the quote, an escaped quote, reopen). So
// "o'brien" gives 'o' + \' + 'brien'. Nothing else is escaped, because `$`, backticks, backslashes
// and double quotes are literal inside single quotes.
TEST(ShellQuote, WrapsInSingleQuotesAndEscapesQuotes) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", "''"},
        {"alice", "'alice'"},
        {"o'brien", "'o'\\''brien'"},
        {"''", "''\\'''\\'''"},
        {"$(id) `id` \\ \"", "'$(id) `id` \\ \"'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

// A round trip through a real shell. The brackets make an empty value, leading "-" and embedded
// whitespace visible in the output.
TEST(ShellQuote, ShellHandsEveryValueBackUnchanged) {
    for (const auto& v : kAwkwardValues) {
        auto out = run_stdout("/bin/sh", {"-c", "printf '[%s]' " + shell_quote(v)});
        EXPECT_EQ(out, "[" + v + "]") << v;
    }
}

// With the IPv6 refusal, two unreachable routes covering all of IPv6 come first. The second undoes
// the first if it fails. The tunnel lines follow: the device is created and raised, then each
// server gets a /32 via the physical gateway before the two /1 halves are prepended. The halves
// are more specific than any default route, and proto 86 tags every route the script adds.
TEST(RaiseScript, LineForLine) {
    const std::string tunnel =
        "ip tuntap add dev vmvpn0 mode tun user 'alice'\n"
        "ip addr add 198.18.0.1/24 dev vmvpn0\n"
        "ip link set dev vmvpn0 up\n"
        "ip route append 203.0.113.7/32 via '192.0.2.1' dev 'eth0' proto 86\n"
        "ip route append 198.51.100.9/32 via '192.0.2.1' dev 'eth0' proto 86\n"
        "ip route prepend 0.0.0.0/1 dev vmvpn0\n"
        "ip route prepend 128.0.0.0/1 dev vmvpn0";
    EXPECT_EQ(raise_script("alice", {"192.0.2.1", "eth0"}, {"203.0.113.7", "198.51.100.9"}, true),
              "set -e\n"
              "ip -6 route add unreachable ::/1 metric 1 proto 86\n"
              "ip -6 route add unreachable 8000::/1 metric 1 proto 86 || "
              "{ ip -6 route del unreachable ::/1 metric 1 proto 86; exit 1; }\n" +
                  tunnel);
    // Without the refusal only the tunnel lines follow `set -e`.
    EXPECT_EQ(raise_script("alice", {"192.0.2.1", "eth0"}, {"203.0.113.7", "198.51.100.9"}, false), "set -e\n" + tunnel);
}

// Teardown goes in reverse: the /1 halves first, then the IPv6 refusal, the server host routes and
// finally the device. Every line sends its errors to the null device and ends in `|| true`, so a
// route that is already gone does not stop the rest.
TEST(TeardownScript, LineForLine) {
    const std::string halves =
        "ip route del 0.0.0.0/1 dev vmvpn0 2>/dev/null || true\n"
        "ip route del 128.0.0.0/1 dev vmvpn0 2>/dev/null || true\n";
    const std::string refusal =
        "ip -6 route del unreachable ::/1 metric 1 proto 86 2>/dev/null || true\n"
        "ip -6 route del unreachable 8000::/1 metric 1 proto 86 2>/dev/null || true\n";
    EXPECT_EQ(teardown_script({"192.0.2.1", "eth0"}, {"203.0.113.7", "198.51.100.9"}),
              halves + refusal +
                  "ip route del 203.0.113.7/32 via '192.0.2.1' dev 'eth0' proto 86 2>/dev/null || true\n"
                  "ip route del 198.51.100.9/32 via '192.0.2.1' dev 'eth0' proto 86 2>/dev/null || true\n"
                  "ip link del vmvpn0 2>/dev/null || true");
    // With no gateway and no servers, the host-route lines are simply absent.
    EXPECT_EQ(teardown_script({}, {}), halves + refusal + "ip link del vmvpn0 2>/dev/null || true");
    // The leftover script needs no gateway or server list. It flushes every proto-86 route in the
    // main table for both families instead of deleting named routes.
    EXPECT_EQ(leftover_script(),
              halves +
                  "ip -4 route flush table main proto 86 2>/dev/null || true\n"
                  "ip -6 route flush table main proto 86 2>/dev/null || true\n"
                  "ip link del vmvpn0 2>/dev/null || true");
}

// Each awkward value is used at once as the user, the gateway and the device. Eight calls are
// expected: two refusal halves, three tunnel setup calls, one server host route and two /1 halves.
TEST(RaiseScript, OutsideValuesReachIpAsOneUnchangedArgument) {
    FakeIp ip;
    for (const auto& v : kAwkwardValues) {
        auto calls = ip.run(raise_script(v, {v, v}, {"203.0.113.7"}, true));
        ASSERT_EQ(calls.size(), 8u) << v;
        EXPECT_EQ(calls[0], (Args{"-6", "route", "add", "unreachable", "::/1", "metric", "1", "proto", "86"}));
        EXPECT_EQ(calls[1], (Args{"-6", "route", "add", "unreachable", "8000::/1", "metric", "1", "proto", "86"}));
        EXPECT_EQ(calls[2], (Args{"tuntap", "add", "dev", "vmvpn0", "mode", "tun", "user", v})) << v;
        EXPECT_EQ(calls[3], (Args{"addr", "add", "198.18.0.1/24", "dev", "vmvpn0"}));
        EXPECT_EQ(calls[4], (Args{"link", "set", "dev", "vmvpn0", "up"}));
        EXPECT_EQ(calls[5], (Args{"route", "append", "203.0.113.7/32", "via", v, "dev", v, "proto", "86"})) << v;
        EXPECT_EQ(calls[6], (Args{"route", "prepend", "0.0.0.0/1", "dev", "vmvpn0"}));
        EXPECT_EQ(calls[7], (Args{"route", "prepend", "128.0.0.0/1", "dev", "vmvpn0"}));

        // Six teardown calls: two halves, two refusal halves, the server host route at index 4,
        // and the link deletion.
        calls = ip.run(teardown_script({v, v}, {"203.0.113.7"}));
        ASSERT_EQ(calls.size(), 6u) << v;
        EXPECT_EQ(calls[4], (Args{"route", "del", "203.0.113.7/32", "via", v, "dev", v, "proto", "86"})) << v;
    }
    // The temp dir is the working directory, so any value that escaped its quotes and ran `touch
    // pwned` would have left this file there.
    EXPECT_FALSE(std::filesystem::exists(ip.dir() / "pwned"));
}

TEST(RaiseScript, StopsAtTheFirstFailingLine) {
    FakeIp ip;
    // set -e: with `ip` failing on its first call nothing after it may run.
    for (bool refuse_ipv6 : {true, false}) {
        auto script = raise_script("alice", {"192.0.2.1", "eth0"}, {"203.0.113.7"}, refuse_ipv6);
        // A shell function named `ip` takes precedence over any binary. It fails every call with
        // status 3, and `set -e` must make the shell exit with that same status on the first line.
        auto status = run_captured("/bin/sh", {"-c", "ip() { return 3; }\n" + script});
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(status->status));
        EXPECT_EQ(WEXITSTATUS(status->status), 3);
    }
}

// Either half of the refusal of IPv6 that cannot be added fails the raise before the tunnel is
// touched, and the other half does not stay behind.
TEST(RaiseScript, AnIpv6RefusalThatFailsEndsTheScriptWithoutTheOtherHalf) {
    // In the first case the `::/1` add fails, and `set -e` ends the script at once. In the second
    // case the `8000::/1` add fails, its `||` branch deletes `::/1` and exits 1, so the calls
    // printed are add, add, del.
    auto script = raise_script("alice", {"192.0.2.1", "eth0"}, {"203.0.113.7"}, true);
    struct Case { const char* failing; std::string calls; };
    const Case cases[] = {
        {"::/1", "add ::/1\n"},
        {"8000::/1", "add ::/1\nadd 8000::/1\ndel ::/1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Prints "VERB DST" of every call, which only `ip -6 route` calls may be here, and fails
        // the one that adds the failing half.
        const std::string fake = std::string("ip() { echo \"$3 $5\"; [ \"$1 $3 $5\" != '-6 add ") + c.failing + "' ]; }\n";
        auto run = run_captured("/bin/sh", {"-c", fake + script});
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->exited_zero());
        EXPECT_EQ(run->out, c.calls);
    }
}

TEST(TeardownScript, GoesOnPastFailuresAndSucceeds) {
    auto script = teardown_script({"192.0.2.1", "eth0"}, {"203.0.113.7"});
    // Every call fails and writes a counter to standard error. The script must still exit zero
    // with nothing on either stream.
    auto run = run_captured("/bin/sh", {"-c", "n=0; ip() { n=$((n+1)); echo \"$n\" >&2; return 1; }\n" + script});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero());
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->err, "");  // each line's error output goes to the null device
}

// A string user is returned as it is, and a non-negative integer user as its decimal text,
// including 0. A negative or null user, a non-object `info_data` or `linkinfo`, an empty array or
// a top-level object all yield no owner.
TEST(TunOwner, ReadsIpDetailedLinkJson) {
    struct Case { const char* json; std::optional<std::string> want; };
    const Case cases[] = {
        {R"([{"ifname":"vmvpn0","linkinfo":{"info_kind":"tun","info_data":{"type":"tun","user":"alice"}}}])", "alice"},
        // a uid without a name is given as the number
        {R"([{"linkinfo":{"info_data":{"user":4242,"group":4242}}}])", "4242"},
        {R"([{"linkinfo":{"info_data":{"user":0}}}])", "0"},
        // no owner: anyone may attach
        {R"([{"linkinfo":{"info_kind":"tun","info_data":{"type":"tun","persist":true}}}])", std::nullopt},
        {R"([{"ifname":"vmvpn0"}])", std::nullopt},
        {R"([{"linkinfo":{"info_data":{"user":-1}}}])", std::nullopt},
        {R"([{"linkinfo":{"info_data":{"user":null}}}])", std::nullopt},
        {R"([{"linkinfo":{"info_data":"alice"}}])", std::nullopt},
        {R"([{"linkinfo":"tun"}])", std::nullopt},
        {R"(["vmvpn0"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"linkinfo":{"info_data":{"user":"alice"}}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tun_owner(json::parse(c.json)), c.want) << c.json;
}

// Non-object entries and entries whose gateway is missing or not a string are skipped. The first
// entry with a string gateway is chosen; if its `dev` is missing or not a string, the result is
// empty rather than moving on to a later entry. Anything other than an array yields nothing.
TEST(ChooseGateway, ReadsIpRouteJson) {
    struct Case {
        const char* json;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])", {{"192.0.2.1", "eth0"}}},
        // wired and wireless: the first one listed with a gateway wins
        {R"([{"gateway":"192.0.2.1","dev":"eth0"},{"gateway":"10.0.0.1","dev":"wlan0"}])", {{"192.0.2.1", "eth0"}}},
        // a default route straight onto a device, or an odd gateway, is passed over
        {R"([{"dst":"default","dev":"ppp0"},{"gateway":7,"dev":"x"},{"gateway":"10.0.0.1","dev":"wlan0"}])",
         {{"10.0.0.1", "wlan0"}}},
        {R"([1,"a",null,[],{"gateway":"10.0.0.1","dev":"wlan0"}])", {{"10.0.0.1", "wlan0"}}},
        // the chosen route's bad "dev" ends the search
        {R"([{"gateway":"192.0.2.1","dev":5},{"gateway":"10.0.0.1","dev":"wlan0"}])", std::nullopt},
        {R"([{"gateway":"192.0.2.1"},{"gateway":"10.0.0.1","dev":"wlan0"}])", std::nullopt},
        {R"([{"gateway":"192.0.2.1","dev":null}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([{"dst":"default","dev":"ppp0"}])", std::nullopt},
        {R"({"gateway":"192.0.2.1","dev":"eth0"})", std::nullopt},
        {R"("192.0.2.1")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = choose_gateway(json::parse(c.json));
        if (!c.want) {
            EXPECT_FALSE(got) << c.json;
        } else {
            ASSERT_TRUE(got) << c.json;
            EXPECT_EQ(got->gateway, c.want->first) << c.json;
            EXPECT_EQ(got->dev, c.want->second) << c.json;
        }
    }
}

// A match needs `dst` to equal the address itself or the address with "/32". A blackhole route
// counts, while a longer address such as .70, a /24 or "default" does not. Non-object entries and
// a non-string `dst` are ignored.
TEST(HasHostRoute, ReadsIpRouteShowJson) {
    struct Case { const char* json; bool has; };
    const Case cases[] = {
        {R"([{"dst":"203.0.113.7","gateway":"10.77.0.3","dev":"vmt0","flags":[]}])", true},
        {R"([{"dst":"203.0.113.7/32","dev":"ppp0"}])", true},
        {R"([{"dst":"203.0.113.7","gateway":"10.77.0.2","dev":"vmt0","metric":10}])", true},
        {R"([{"type":"blackhole","dst":"203.0.113.7","flags":[]}])", true},
        {R"([{"dst":"9.9.9.9"},{"dst":"203.0.113.7"}])", true},
        {R"([])", false},
        {R"([{"dst":"203.0.113.70"}])", false},
        {R"([{"dst":"203.0.113.0/24","gateway":"10.77.0.3"}])", false},
        {R"([{"dst":"default","gateway":"10.77.0.2"}])", false},
        {R"([{"gateway":"10.77.0.3"},{"dst":7},"203.0.113.7"])", false},
        {R"({"dst":"203.0.113.7"})", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_host_route(json::parse(c.json), "203.0.113.7"), c.has) << c.json;
}

// Only the literal state "DOWN" means down. A tun link usually reports "UNKNOWN", and that counts
// as up, as does "LOWERLAYERDOWN". A missing or non-string state, an empty or non-array input, and
// a DOWN listed before an UP all count as not up.
TEST(LinkIsUp, OnlyDownOrOddShapesCountAsNotYet) {
    struct Case { const char* json; bool up; };
    const Case cases[] = {
        {R"([{"ifname":"vmvpn0","operstate":"UNKNOWN"}])", true},
        {R"([{"operstate":"UP"}])", true},
        {R"([{"operstate":"LOWERLAYERDOWN"}])", true},
        {R"([{"operstate":"DOWN"}])", false},
        {R"([{"ifname":"vmvpn0"}])", false},
        {R"([{"operstate":0}])", false},
        {R"([])", false},
        {R"(["UP"])", false},
        {R"({"operstate":"UP"})", false},
        {R"([{"operstate":"DOWN"},{"operstate":"UP"}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_is_up(json::parse(c.json)), c.up) << c.json;
}

// Builds an addrinfo chain by hand so that no resolver is needed.
TEST(Ipv4Addresses, KeepsIpv4InOrderOnce) {
    auto v4 = [](const char* text) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &sin.sin_addr);
        return sin;
    };
    sockaddr_in a = v4("203.0.113.7"), b = v4("198.51.100.9"), a2 = v4("203.0.113.7");
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::7", &six.sin6_addr);

    addrinfo nodes[4]{};
    auto fill = [](addrinfo& n, int family, void* addr, socklen_t len) {
        n.ai_family = family;
        n.ai_addr = static_cast<sockaddr*>(addr);
        n.ai_addrlen = len;
    };
    fill(nodes[0], AF_INET, &a, sizeof a);
    fill(nodes[1], AF_INET6, &six, sizeof six);
    fill(nodes[2], AF_INET, &b, sizeof b);
    fill(nodes[3], AF_INET, &a2, sizeof a2);
    // Links the nodes 0→1→2→3; the last node's `ai_next` is null from the value initialisation.
    for (int i = 0; i < 3; ++i) nodes[i].ai_next = &nodes[i + 1];

    EXPECT_EQ(ipv4_addresses(&nodes[0]), (Args{"203.0.113.7", "198.51.100.9"}));
    // Starting at the IPv6 node gives b then a2, so the order follows the chain, not the
    // addresses.
    EXPECT_EQ(ipv4_addresses(&nodes[1]), (Args{"198.51.100.9", "203.0.113.7"}));
    // Cutting the chain after the IPv6 node leaves no IPv4 address at all.
    nodes[1].ai_next = nullptr;
    EXPECT_EQ(ipv4_addresses(&nodes[1]), Args{});
    EXPECT_EQ(ipv4_addresses(nullptr), Args{});
}

// An IPv4 literal comes back as-is. IPv6 literals, including an IPv4-mapped one, give an empty
// list rather than the embedded IPv4 address.
TEST(ResolveServer, LiteralsNeedNoLookup) {
    EXPECT_EQ(resolve_server_ipv4("192.0.2.5"), Args{"192.0.2.5"});
    EXPECT_EQ(resolve_server_ipv4("::1"), Args{});
    EXPECT_EQ(resolve_server_ipv4("2001:db8::7"), Args{});
    EXPECT_EQ(resolve_server_ipv4("::ffff:192.0.2.5"), Args{});
}

// A null name gives "root", and an empty string passes through unchanged. Bytes that are not valid
// UTF-8 fall back to "root", while valid multibyte UTF-8 is kept.
TEST(TunnelOwner, UserOrRoot) {
    EXPECT_EQ(tunnel_owner(nullptr), "root");
    EXPECT_EQ(tunnel_owner("alice"), "alice");
    EXPECT_EQ(tunnel_owner(""), "");
    EXPECT_EQ(tunnel_owner("\xff\xfe"), "root");
    EXPECT_EQ(tunnel_owner("пользователь"), "пользователь");
}
