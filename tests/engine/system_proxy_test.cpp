// The system proxy against the real settings tools: gsettings on a private keyfile and
// kwriteconfig5 writing a private kioslaverc. Stand-in scripts appear only where the real
// tool cannot be made to do what the case needs (fail one call, print odd text), and even
// then the writes go through to the real gsettings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/system_proxy.hpp"
#include "support/app_log.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/kde_desktops.hpp"
#include "support/proxy_texts.hpp"

using namespace engine;
using support::kNoToolText;
using support::DesktopSandbox;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const char* const kIgnoreHosts =
    "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']";

const std::vector<std::string> kEnableCalls = {
    "set org.gnome.system.proxy mode 'manual'",
    "set org.gnome.system.proxy.http host 127.0.0.1",
    "set org.gnome.system.proxy.http port 10809",
    "set org.gnome.system.proxy.https host 127.0.0.1",
    "set org.gnome.system.proxy.https port 10809",
    "set org.gnome.system.proxy.socks host 127.0.0.1",
    "set org.gnome.system.proxy.socks port 10808",
    std::string("set org.gnome.system.proxy ignore-hosts ") + kIgnoreHosts,
};

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(support::read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class SystemProxy : public ::testing::Test {
protected:
    // A gsettings on PATH that notes each call, refuses the one call written in `fail`, and
    // hands every other call to the real tool.
    void trace_gsettings() {
        desk.add_script("gsettings",
                        "printf '%s\\n' \"$*\" >> " + quoted(trace()) + "\n"
                        "if [ -f " + quoted(fail()) + " ] && [ \"$*\" = \"$(" + quoted(desk.original("cat")) + " " + quoted(fail()) +
                            ")\" ]; then exit 1; fi\n"
                        "exec " + quoted(desk.real_gsettings()) + " \"$@\"\n");
    }
    std::filesystem::path trace() const { return desk.dir() / "gsettings.trace"; }
    std::filesystem::path fail() const { return desk.dir() / "gsettings.fail"; }
    std::vector<std::string> calls() const { return read_lines(trace()); }
    void forget_calls() const { std::filesystem::remove(trace()); }

    std::string get(const std::string& schema, const std::string& key) const {
        return desk.gsettings_get(schema, key);
    }

    DesktopSandbox desk;
    support::AppLog log;
};

TEST_F(SystemProxy, GnomeOnlySwitchesOnEveryKeyInOrderAndOffOnlyTheMode) {
    desk.restrict_path({"which"});
    trace_gsettings();
    EXPECT_THAT(kde_config_writers(), ElementsAre());

    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    EXPECT_THAT(calls(), ElementsAreArray(kEnableCalls));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
        EXPECT_EQ(get(schema, "port"), "10809") << schema;
    }
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10808");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси включён: http 10809, socks 10808"));

    forget_calls();
    disable_system_proxy(10809);
    EXPECT_THAT(calls(), ElementsAre("get org.gnome.system.proxy mode", "get org.gnome.system.proxy.http host",
                                     "get org.gnome.system.proxy.http port",
                                     "set org.gnome.system.proxy mode 'none'",
                                     "get org.gnome.system.proxy mode"));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "10809");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "10809");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10808");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси включён: http 10809, socks 10808",
                                         "системный прокси выключен"));

    // Already off: the mode no longer says manual, so nothing more is read or written.
    forget_calls();
    disable_system_proxy(10809);
    EXPECT_THAT(calls(), ElementsAre("get org.gnome.system.proxy mode"));
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(SystemProxy, PortsAreWrittenAsPlainDecimal) {
    desk.restrict_path({"which", "gsettings"});
    ASSERT_TRUE(enable_system_proxy(80, 65535).ok());
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "80");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "65535");
    EXPECT_TRUE(log.contains("системный прокси включён: http 80, socks 65535"));
}

TEST_F(SystemProxy, KdeWithoutGsettingsSwitchesOnAndAStopSwitchesItOff) {
    desk.restrict_path({"which", "kwriteconfig5"});
    EXPECT_THAT(kde_config_writers(), ElementsAre("kwriteconfig5"));

    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    EXPECT_EQ(desk.kde_value("ProxyType"), "1");
    EXPECT_EQ(desk.kde_value("httpProxy"), "http://127.0.0.1 10809");
    EXPECT_EQ(desk.kde_value("httpsProxy"), "http://127.0.0.1 10809");
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси включён: http 10809, socks 10808"));

    // Without gsettings kioslaverc alone says the settings are ours.
    disable_system_proxy(10809);
    EXPECT_EQ(desk.kde_value("ProxyType"), "0");
    EXPECT_EQ(desk.kde_value("httpProxy"), "http://127.0.0.1 10809");
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси включён: http 10809, socks 10808",
                                         support::kKdeOffLine));

    // Off already: nothing more is written or logged.
    disable_system_proxy(10809);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(SystemProxy, BothKdeWritersInstalledAreFoundSixFirst) {
    desk.restrict_path({"which", "gsettings", "kwriteconfig5"});
    desk.add_link("kwriteconfig6", desk.original("kwriteconfig5"));
    EXPECT_THAT(kde_config_writers(), ElementsAre("kwriteconfig6", "kwriteconfig5"));

    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    EXPECT_EQ(desk.kde_value("ProxyType"), "1");
    EXPECT_EQ(desk.kde_value("httpProxy"), "http://127.0.0.1 10809");
    disable_system_proxy(10809);
    EXPECT_EQ(desk.kde_value("ProxyType"), "0");
    EXPECT_EQ(desk.kde_value("httpsProxy"), "http://127.0.0.1 10809");
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

TEST_F(SystemProxy, EachKdeWriterGetsItsOwnWritesSixFirst) {
    // kwriteconfig6 is the real kwriteconfig5 writing into a config home of its own, so the
    // two writers' files can be told apart; both note their calls in one trace.
    desk.restrict_path({"which", "gsettings"});
    const auto kw5 = desk.original("kwriteconfig5");
    const auto home6 = desk.dir() / "config6";
    std::filesystem::create_directories(home6);
    const auto kde_trace = desk.dir() / "kde.trace";
    desk.add_script("kwriteconfig6", "printf 'kwriteconfig6 %s\\n' \"$6\" >> " + quoted(kde_trace) +
                                         "\nXDG_CONFIG_HOME=" + quoted(home6) + " exec " + quoted(kw5) +
                                         " \"$@\"\n");
    desk.add_script("kwriteconfig5", "printf 'kwriteconfig5 %s\\n' \"$6\" >> " + quoted(kde_trace) +
                                         "\nexec " + quoted(kw5) + " \"$@\"\n");

    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    EXPECT_THAT(read_lines(kde_trace),
                ElementsAre("kwriteconfig6 ProxyType", "kwriteconfig6 httpProxy", "kwriteconfig6 httpsProxy",
                            "kwriteconfig5 ProxyType", "kwriteconfig5 httpProxy", "kwriteconfig5 httpsProxy"));
    for (const auto& home : {desk.config_home(), home6}) {
        EXPECT_EQ(DesktopSandbox::kde_value_in(home, "ProxyType"), "1") << home;
        EXPECT_EQ(DesktopSandbox::kde_value_in(home, "httpProxy"), "http://127.0.0.1 10809") << home;
        EXPECT_EQ(DesktopSandbox::kde_value_in(home, "httpsProxy"), "http://127.0.0.1 10809") << home;
    }

    std::filesystem::remove(kde_trace);
    disable_system_proxy(10809);
    EXPECT_THAT(read_lines(kde_trace), ElementsAre("kwriteconfig6 ProxyType", "kwriteconfig5 ProxyType"));
    for (const auto& home : {desk.config_home(), home6}) {
        EXPECT_EQ(DesktopSandbox::kde_value_in(home, "ProxyType"), "0") << home;
        EXPECT_EQ(DesktopSandbox::kde_value_in(home, "httpProxy"), "http://127.0.0.1 10809") << home;
    }
}

TEST_F(SystemProxy, NoSettingsToolAtAllFailsWithTheText) {
    desk.restrict_path({"which"});
    EXPECT_THAT(kde_config_writers(), ElementsAre());
    Status st = enable_system_proxy(10809, 10808);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), kNoToolText);
    disable_system_proxy(10809);
    EXPECT_THAT(log.lines(), ElementsAre());
}

// Which refused gsettings call makes switching on fail, with no KDE writer to carry it.
TEST_F(SystemProxy, OnlyTheFiveCountedGnomeCallsDecide) {
    desk.restrict_path({"which"});
    trace_gsettings();
    for (std::size_t i = 0; i < kEnableCalls.size(); ++i) {
        SCOPED_TRACE(kEnableCalls[i]);
        support::write_file(fail(), kEnableCalls[i]);
        forget_calls();
        Status st = enable_system_proxy(10809, 10808);
        EXPECT_EQ(st.ok(), i >= 5);
        if (!st.ok()) {
            EXPECT_EQ(st.error(), kNoToolText);
        }
        // Every call is made even after one has failed.
        EXPECT_THAT(calls(), ElementsAreArray(kEnableCalls));
    }
}

TEST_F(SystemProxy, RefusedHttpHostLeavesManualModeThatTheStopDoesNotClaim) {
    desk.restrict_path({"which"});
    trace_gsettings();
    support::write_file(fail(), kEnableCalls[1]);
    ASSERT_FALSE(enable_system_proxy(10809, 10808).ok());
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    disable_system_proxy(10809);
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_THAT(log.lines(), ElementsAre());
}

// The user (or another program) changes GNOME's settings after the connect; the stop switches
// GNOME's proxy off only while GNOME still says what the program wrote, and KDE's while
// kioslaverc does, which it does here for the stop on the connect's own port.
TEST_F(SystemProxy, StopClaimsOnlyItsOwnSettings) {
    struct Case {
        const char* schema;
        const char* key;
        const char* value;
        std::uint16_t stop_port;
        bool switched_off;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 10809, true},
        {"org.gnome.system.proxy.http", "port", "3128", 10809, false},
        {"org.gnome.system.proxy.http", "port", "1080", 10809, false},    // a prefix of ours
        {"org.gnome.system.proxy.http", "port", "10809", 1080, false},    // starts with the stop's port
        {"org.gnome.system.proxy.http", "port", "10809", 10810, false},
        {"org.gnome.system.proxy.http", "host", "'proxy.lan'", 10809, false},
        {"org.gnome.system.proxy.http", "host", "'127.0.0.2'", 10809, false},
        {"org.gnome.system.proxy.http", "host", "'x127.0.0.1'", 10809, true},   // contains it
        {"org.gnome.system.proxy.http", "host", "'127.0.0.1:8'", 10809, true},  // contains it
        {"org.gnome.system.proxy", "mode", "'auto'", 10809, false},
        {"org.gnome.system.proxy", "mode", "'none'", 10809, false},
        {"org.gnome.system.proxy.https", "port", "3128", 10809, true},  // only http is compared
    };
    desk.restrict_path({"which", "gsettings", "kwriteconfig5"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "-") + "=" + (c.value ? c.value : "-") + " stop " +
                     std::to_string(c.stop_port));
        ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
        if (c.schema) desk.gsettings_set(c.schema, c.key, c.value);
        const std::string mode_before = get("org.gnome.system.proxy", "mode");
        const std::size_t lines_before = log.lines().size();

        disable_system_proxy(c.stop_port);
        const bool kde_ours = c.stop_port == 10809;
        EXPECT_EQ(desk.kde_value("ProxyType"), kde_ours ? "0" : "1");
        if (c.switched_off) {
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
            EXPECT_EQ(log.lines().back(), "системный прокси выключен");
        } else {
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), mode_before);
            if (kde_ours) {
                EXPECT_EQ(log.lines().back(), support::kKdeOffLine);
            } else {
                EXPECT_EQ(log.lines().size(), lines_before);
            }
        }
    }
}

// Texts that the real gsettings never prints for these keys (a port out of the schema's
// range, stray spaces or quotes), from a stand-in that answers `get` and keeps what `set`
// gives the mode.
TEST_F(SystemProxy, StopCheckOnOddGsettingsOutput) {
    struct Case {
        const char* mode;  // nullptr: the call fails
        const char* host;
        const char* port;
        bool switched_off;
    };
    const Case cases[] = {
        {"'manual'", "'127.0.0.1'", "10809", true},
        {"'manual'", "'127.0.0.1'", " 10809 ", true},
        {"'manual'", "'127.0.0.1'", "\t10809\n\n", true},
        {"'manual'", "'127.0.0.1'", "' 10809 '", false},
        {"'manual'", "'127.0.0.1'", "'10809'", false},
        {"'manual'", "'127.0.0.1'", "108090", false},
        {"'manual'", "'127.0.0.1'", "010809", false},
        {"'manual'", "'127.0.0.1'", "uint32 10809", false},
        {"'manual'", "'127.0.0.1'", "1080", false},
        {"'manual'", "'127.0.0.1'", nullptr, false},
        {"'manual'", "'127.0.0.1'", "", false},
        {"'manual'", "x127.0.0.1", "10809", true},
        {"'manual'", "  '127.0.0.1'  ", "10809", true},
        {"'manual'", "''127.0.0.1''", "10809", true},
        {"'manual'", "127.0.0", "10809", false},
        {"'manual'", nullptr, "10809", false},
        {"''manual''", "'127.0.0.1'", "10809", true},
        {"manual", "'127.0.0.1'", "10809", true},
        {"'Manual'", "'127.0.0.1'", "10809", false},
        {"'none'", "'127.0.0.1'", "10809", false},
        {nullptr, "'127.0.0.1'", "10809", false},
    };
    desk.restrict_path({"which", "kwriteconfig5"});
    const auto canned = desk.dir() / "canned";
    std::filesystem::create_directories(canned);
    desk.add_script("gsettings", "printf '%s\\n' \"$*\" >> " + quoted(trace()) +
                                     "\n"
                                     "if [ \"$1\" = get ]; then\n"
                                     "  f=" + quoted(canned) + "/\"$2.$3\"\n"
                                     "  [ -f \"$f\" ] || exit 1\n"
                                     "  " + quoted(desk.original("cat")) + " \"$f\"; exit 0\n"
                                     "fi\n"
                                     "printf '%s' \"$4\" > " + quoted(canned) + "/\"$2.$3\"\n");
    auto put = [&](const char* key, const char* text) {
        auto file = canned / key;
        std::filesystem::remove(file);
        if (text) support::write_file(file, text);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode=") + (c.mode ? c.mode : "(fails)") + " host=" + (c.host ? c.host : "(fails)") +
                     " port=" + (c.port ? c.port : "(fails)"));
        put("org.gnome.system.proxy.mode", c.mode);
        put("org.gnome.system.proxy.http.host", c.host);
        put("org.gnome.system.proxy.http.port", c.port);
        std::filesystem::remove(desk.config_home() / "kioslaverc");
        forget_calls();

        disable_system_proxy(10809);
        std::vector<std::string> want = {"get org.gnome.system.proxy mode"};
        const bool manual = c.mode && std::string(c.mode).find("manual") != std::string::npos;
        if (manual) {
            want.push_back("get org.gnome.system.proxy.http host");
            want.push_back("get org.gnome.system.proxy.http port");
        }
        if (c.switched_off) {
            want.push_back("set org.gnome.system.proxy mode 'none'");
            want.push_back("get org.gnome.system.proxy mode");
        }
        EXPECT_THAT(calls(), ElementsAreArray(want));
        // No kioslaverc, so nothing of KDE's is ours to switch off.
        EXPECT_EQ(desk.kde_value("ProxyType"), std::nullopt);
        EXPECT_EQ(log.contains("системный прокси выключен"), c.switched_off);
        std::filesystem::remove(log.path());
    }
}

// A run that ended in the middle of its switch-on (as a kill would: the writes from some
// step on are never made) leaves its record, and the next start's clean-up judges what the
// desktop holds by what it held before. The stand-in refuses the writes from the cut on, so
// the settings are those of the real switch-on cut short there.
TEST_F(SystemProxy, TheStartRepairsASwitchOnCutShortAndLeavesThePersonsProxyAlone) {
    struct Setting {
        const char* schema;
        const char* key;
        const char* value;
    };
    struct Case {
        const char* what;
        std::vector<Setting> before;  // over GNOME's defaults: mode 'none', host '', port 8080
        int writes_made;              // of the switch-on: 1 the mode, 2 also the http host
        std::vector<Setting> person;  // what the person set after the run had ended
        bool repaired;
    };
    const Setting mode_manual{"org.gnome.system.proxy", "mode", "'manual'"};
    const Setting mode_none{"org.gnome.system.proxy", "mode", "'none'"};
    const Setting lan_host{"org.gnome.system.proxy.http", "host", "'proxy.lan'"};
    const Setting own_port{"org.gnome.system.proxy.http", "port", "3128"};
    const Case cases[] = {
        {"defaults, cut after the mode", {}, 1, {}, true},
        {"defaults, cut after the http host", {}, 2, {}, true},
        {"an earlier run's host and port left as a stop leaves them, cut after the mode",
         {{"org.gnome.system.proxy.http", "host", "127.0.0.1"}, {"org.gnome.system.proxy.http", "port", "10900"}},
         1, {}, true},
        {"the person's proxy, cut before the first write", {mode_manual, lan_host, own_port}, 0, {}, false},
        {"the person's proxy, cut after the mode (already manual)", {mode_manual, lan_host, own_port}, 1, {}, false},
        {"the person's proxy, cut after the http host", {mode_manual, lan_host, own_port}, 2, {}, true},
        {"the person's proxy on loopback, cut after the http host (already ours)",
         {mode_manual, {"org.gnome.system.proxy.http", "host", "127.0.0.1"}, own_port}, 2, {}, false},
        {"cut after the mode, then the person chose a host", {}, 1, {lan_host}, false},
        {"cut after the mode, then the person chose mode none", {}, 1, {mode_none}, false},
        {"cut after the http host, then the person chose another host", {}, 2, {lan_host}, false},
        {"cut after the http host, then the person chose a port", {}, 2, {own_port}, false},
    };
    desk.restrict_path({"which"});
    desk.count_writes();
    support::TempDir data("velmora-data");
    const auto keyfile = desk.config_home() / "glib-2.0" / "settings" / "keyfile";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(keyfile);
        std::filesystem::remove(log.path());
        for (const auto& b : c.before) desk.gsettings_set(b.schema, b.key, b.value);
        desk.cut_writes(c.writes_made + 1, false);
        remember_system_proxy(data.path(), 10809);
        (void)enable_system_proxy(10809, 10808);
        desk.uncut_writes();
        for (const auto& p : c.person) desk.gsettings_set(p.schema, p.key, p.value);
        const std::string mode = get("org.gnome.system.proxy", "mode");
        const std::string host = get("org.gnome.system.proxy.http", "host");
        const std::string port = get("org.gnome.system.proxy.http", "port");
        std::filesystem::remove(log.path());

        cleanup_stale_system_proxy(data.path());
        EXPECT_FALSE(std::filesystem::exists(data.path() / "system-proxy"));
        EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), host);
        EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), port);
        if (c.repaired) {
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
            EXPECT_THAT(log.lines(), ElementsAre("системный прокси остался от прошлого запуска — выключаю",
                                                 "системный прокси выключен"));
        } else {
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), mode);
            EXPECT_THAT(log.lines(), ElementsAre());
        }
    }
}

// A record that an older version wrote holds the port alone: its proxy is still switched
// off while it says exactly what that run set.
TEST_F(SystemProxy, ARecordOfThePortAloneStillRepairsTheWholeProxy) {
    desk.restrict_path({"which", "gsettings"});
    support::TempDir data("velmora-data");
    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    support::write_file(data.path() / "system-proxy", "10809\n");
    cleanup_stale_system_proxy(data.path());
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_TRUE(log.contains("системный прокси остался от прошлого запуска — выключаю"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "system-proxy"));
}

// With the session bus gone, dconf's gsettings takes every write with exit status 0 and
// drops it. A switch-off reads the mode back and tells; the start's repair then keeps its
// record for the start after, which finds a bus again.
TEST_F(SystemProxy, ASwitchOffTheDesktopDropsIsToldAndTheRecordKept) {
    desk.restrict_path({"which", "gsettings"});
    desk.use_dconf();
    support::TempDir data("velmora-data");
    remember_system_proxy(data.path(), 10809);
    ASSERT_TRUE(enable_system_proxy(10809, 10808).ok());
    ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    desk.end_bus();

    disable_system_proxy(10809);
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(log.lines().back(), "системный прокси не выключился — попробую снова при следующем запуске");

    std::filesystem::remove(log.path());
    cleanup_stale_system_proxy(data.path());
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси остался от прошлого запуска — выключаю",
                                         "системный прокси не выключился — попробую снова при следующем запуске"));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "system-proxy"));

    desk.start_bus();
    std::filesystem::remove(log.path());
    cleanup_stale_system_proxy(data.path());
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_THAT(log.lines(), ElementsAre("системный прокси остался от прошлого запуска — выключаю",
                                         "системный прокси выключен"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "system-proxy"));
}

// A run ended after the first write of its switch-on (GNOME's mode manual, the http host and
// port still the person's), then a start whose switch-off the desktop dropped (its session bus
// gone), then a connect on other ports whose writes to GNOME went nowhere too: what GNOME
// holds is the dead run's leftover, and only the person's earlier state that the first record
// kept tells it from a proxy of the person's. The stop, or else the next start, with a bus
// again, switches it off along with KDE's on the new port.
TEST_F(SystemProxy, ARecordWrittenOverALeftoverKeepsThePersonsEarlierState) {
    const std::string ends[] = {"the stop", "the next start"};
    desk.restrict_path({"which"});
    desk.use_dconf();
    desk.count_writes();
    for (const auto& end : ends) {
        SCOPED_TRACE(end);
        support::TempDir data("velmora-data");
        desk.gsettings_set("org.gnome.system.proxy", "mode", "'none'");
        desk.cut_writes(2, false);
        remember_system_proxy(data.path(), 10809);
        (void)enable_system_proxy(10809, 10808);
        desk.uncut_writes();
        ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        desk.end_bus();
        cleanup_stale_system_proxy(data.path());
        ASSERT_TRUE(std::filesystem::exists(data.path() / "system-proxy"));

        remember_system_proxy(data.path(), 40002);
        ASSERT_TRUE(enable_system_proxy(40002, 40001).ok());
        ASSERT_EQ(desk.kde_value("httpProxy"), "http://127.0.0.1 40002");
        ASSERT_EQ(get("org.gnome.system.proxy.http", "port"), "8080");
        desk.start_bus();
        std::filesystem::remove(log.path());

        if (end == "the stop") take_back_system_proxy(data.path(), 40002);
        else cleanup_stale_system_proxy(data.path());
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
        EXPECT_EQ(desk.kde_value("ProxyType"), "0");
        EXPECT_FALSE(std::filesystem::exists(data.path() / "system-proxy"));
        EXPECT_EQ(log.lines().back(), "системный прокси выключен");
    }
}

}  // namespace
