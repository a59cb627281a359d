#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core_config.hpp"
#include "engine/text.hpp"
#include "support/temp_dir.hpp"

using namespace engine;
using nlohmann::json;
using support::read_file;
using support::TempDir;
using support::write_file;

namespace {

namespace fs = std::filesystem;

json built(const std::string& server, std::uint16_t socks = 10808, std::uint16_t http = 10809) {
    auto text = build_core_config(server, socks, http);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
    return text.ok() ? json::parse(text.value()) : json();
}

mode_t file_mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

struct stat lstat_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A place the core reads an outbound from: a list under `key`, or the object itself under the
// older singular "outbound" in any spelling.
struct OutboundPlace {
    const char* key;
    bool single;
    std::string config(const std::string& outbound) const {
        return std::string(R"({")") + key + R"(":)" + (single ? outbound : "[" + outbound + "]") + "}";
    }
    const json& in(const json& cfg) const { return single ? cfg[key] : cfg[key][0]; }
};

const std::string kServer =
    R"({"remarks":"Германия","outbounds":[{"tag":"proxy","streamSettings":{"security":"tls","network":"ws"},)"
    R"("settings":{"vnext":[{"port":443,"address":"de.example","users":[{"id":"u-1"}]}]},"protocol":"vless"}]})";

}  // namespace

TEST(WriteCoreConfig, ExactFileBytes) {
    TempDir dir;
    const fs::path file = dir / "xray-config.json";
    ASSERT_TRUE(write_core_config(kServer, 10808, 10809, file).ok());
    EXPECT_EQ(read_file(file),
              R"({"inbounds":[)"
              R"({"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},)"
              R"("sniffing":{"destOverride":["http","tls"],"enabled":true,"routeOnly":false},)"
              R"("streamSettings":{"network":"tcp","tcpSettings":{"acceptProxyProtocol":false,"header":{"type":"none"}}},)"
              R"("tag":"socks"},)"
              R"({"listen":"127.0.0.1","port":10809,"protocol":"http","settings":{},)"
              R"("sniffing":{"destOverride":["http","tls"],"enabled":true,"routeOnly":false},)"
              R"("streamSettings":{"network":"tcp","tcpSettings":{"acceptProxyProtocol":false,"header":{"type":"none"}}},)"
              R"("tag":"http"}],)"
              R"("log":{"loglevel":"warning"},)"
              R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"de.example","port":443,)"
              R"("users":[{"id":"u-1"}]}]},"streamSettings":{"network":"ws","security":"tls"},"tag":"proxy"}],)"
              R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},)"
              R"("remarks":"Германия","stats":{}})");
}

TEST(WriteCoreConfig, ChosenPortsAndArrayOrderAndSortedKeysAtEveryLevel) {
    json cfg = built(R"({"outbounds":[{"tag":"b","protocol":"freedom"},{"tag":"a","protocol":"blackhole"}],)"
                     R"("routing":{"rules":[{"z":1,"a":2}],"domainStrategy":"AsIs"}})",
                     40001, 40002);
    EXPECT_EQ(cfg["inbounds"][0]["port"], 40001);
    EXPECT_EQ(cfg["inbounds"][1]["port"], 40002);
    EXPECT_EQ(cfg["outbounds"][0]["tag"], "b");
    EXPECT_EQ(cfg["outbounds"][1]["tag"], "a");
    EXPECT_EQ(cfg["routing"].dump(), R"({"domainStrategy":"AsIs","rules":[{"a":2,"z":1}]})");
}

TEST(WriteCoreConfig, KeysPresentAreKeptAndOnlyAbsentOnesAdded) {
    const json log_added = {{"loglevel", "warning"}};
    const json stats_added = json::object();
    const json policy_added = {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}};
    struct Case { const char* extra; json log, stats, policy; };
    const Case cases[] = {
        {"", log_added, stats_added, policy_added},
        {R"(,"log":{"loglevel":"debug"})", {{"loglevel", "debug"}}, stats_added, policy_added},
        {R"(,"log":null)", nullptr, stats_added, policy_added},
        {R"(,"log":"text")", "text", stats_added, policy_added},
        {R"(,"log":{})", json::object(), stats_added, policy_added},
        {R"(,"policy":{"levels":{"0":{}}})", log_added, stats_added, {{"levels", {{"0", json::object()}}}}},
        {R"(,"stats":[1],"policy":false)", log_added, {1}, false},
        {R"(,"log":1,"stats":2,"policy":3)", 1, 2, 3},
    };
    for (const auto& c : cases) {
        json cfg = built(std::string(R"({"outbounds":[])") + c.extra + "}");
        EXPECT_EQ(cfg["log"], c.log) << c.extra;
        EXPECT_EQ(cfg["stats"], c.stats) << c.extra;
        EXPECT_EQ(cfg["policy"], c.policy) << c.extra;
    }
}

TEST(WriteCoreConfig, ServerInboundsAreReplacedWhateverTheirType) {
    const json ours = built("{}")["inbounds"];
    ASSERT_EQ(ours.size(), 2u);
    for (const char* inbounds : {
             R"([{"port":1081,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":"u","pass":"secret"}]}}])",
             R"("none")", "null", "{}", "[]"}) {
        json cfg = built(std::string(R"({"outbounds":[],"inbounds":)") + inbounds + "}");
        EXPECT_EQ(cfg["inbounds"], ours) << inbounds;
        EXPECT_EQ(cfg.dump().find("secret"), std::string::npos);
        EXPECT_EQ(cfg.dump().find("1081"), std::string::npos);
    }
}

// The core matches top-level keys in any letter case and takes "ſ" (U+017F) for "s"; older
// cores also read a singular "inbound" and a list "inboundDetour". Any of them would open
// listeners of the server's choosing next to ours, or in their place.
TEST(WriteCoreConfig, EveryKeyTheCoreReadsAsInboundsIsDropped) {
    const json ours = built("{}")["inbounds"];
    const std::string rogue = R"([{"port":1081,"listen":"0.0.0.0","protocol":"socks"}])";
    for (const char* key : {"inbounds", "INBOUNDS", "InBounds", "inboundſ", "INBOUNDſ", "inbound\\u017f", "inbound",
                            "Inbound", "inboundDetour", "inbounddetour", "INBOUNDDETOUR"}) {
        json cfg = built(std::string(R"({"outbounds":[],")") + key + R"(":)" + rogue + "}");
        EXPECT_EQ(cfg["inbounds"], ours) << key;
        EXPECT_EQ(cfg.size(), 5u) << key << ": " << cfg.dump();
        EXPECT_EQ(cfg.dump().find("1081"), std::string::npos) << key;
    }
    // Names the core folds to none of those stay: dotless ı has no simple folding to i.
    for (const char* key : {"ınbounds", "inboundss", "in-bounds", "inboundDetours", "inbo"}) {
        json cfg = built(std::string(R"({"outbounds":[],")") + key + R"(":)" + rogue + "}");
        EXPECT_EQ(cfg[key], json::parse(rogue)) << key;
        EXPECT_EQ(cfg["inbounds"], ours) << key;
    }
}

// "api" and "metrics" would answer the far side's calls (AddInbound opens listeners), "reverse"
// would let its portal's connections come out of this core, and the observatories would have
// the core dial targets of its choosing by themselves; the core finds each under any spelling
// that folds to its name. What a server entry needs to carry traffic stays, rules that name the
// dropped tags included: the core starts with them and routes their traffic to the first outbound.
TEST(WriteCoreConfig, ObjectsThroughWhichTheServerReachesIntoThisMachineAreDropped) {
    const std::string object = R"({"tag":"api","services":["HandlerService"],"listen":"127.0.0.1:1199"})";
    for (const char* key : {"api", "API", "Api", "reverse", "REVERSE", "reverſe", "Reverse", "rever\\u017fe",
                            "metrics", "METRICS", "metricſ", "observatory", "Observatory", "burstObservatory",
                            "burstobservatory", "BURSTOBSERVATORY", "burſtObſervatory"}) {
        json cfg = built(std::string(R"({"outbounds":[],")") + key + R"(":)" + object + "}");
        EXPECT_EQ(cfg.size(), 5u) << key << ": " << cfg.dump();
        EXPECT_EQ(cfg.dump().find("1199"), std::string::npos) << key;
    }
    const json kept = json::parse(
        R"({"outbounds":[{"tag":"proxy","protocol":"vless","streamSettings":{"network":"ws"}},{"tag":"direct","protocol":"freedom"}],)"
        R"("routing":{"rules":[{"type":"field","inboundTag":["api"],"outboundTag":"api"},)"
        R"({"type":"field","inboundTag":["bridge"],"outboundTag":"direct"},{"type":"field","domain":["x"],"outboundTag":"portal"}]},)"
        R"("dns":{"servers":["1.1.1.1"]},"transport":{"tcpSettings":{}},"fakedns":[{"ipPool":"198.18.0.0/15"}],)"
        R"("version":{"min":"1.8.0"},"apı":1,"apis":2,"reverses":3,"observatory2":4,"burst":5})");
    json cfg = built(kept.dump());
    for (const auto& item : kept.items()) EXPECT_EQ(cfg[item.key()], item.value()) << item.key();
}

// A stream whose network the core reads as "ds" or "domainsocket" dials the UNIX socket of
// "dsSettings" (the outbound's own or the top-level transport's) in place of the destination.
// The core finds the keys under every folded spelling and lowers the value with Go's Unicode
// mapping, which also takes "İ" (U+0130) to "i" and the Kelvin sign to "k", but keeps "ſ". The
// network choice goes, so such an outbound dials over TCP; its other stream settings stay.
TEST(WriteCoreConfig, NoOutboundStreamGoesOverAUnixSocket) {
    const std::string rest = R"("dsSettings":{"path":"/run/docker.sock"},"security":"none")";
    const json rest_only = json::parse("{" + rest + "}");
    const std::string proxy = R"({"protocol":"vless","tag":"proxy","streamSettings":{"network":"ws"}})";
    auto freedom = [](const std::string& stream_key, const std::string& stream) {
        return R"({"protocol":"freedom","tag":"direct",")" + stream_key + R"(":)" + stream + "}";
    };
    for (const char* network : {R"("network":"ds")", R"("network":"DS")", R"("network":"dS")",
                                R"("network":"domainsocket")", R"("network":"DomainSocket")",
                                R"("network":"DOMA\u0130NSOCKET")", "\"network\":\"domainsoc\u212Aet\"",
                                R"("NETWORK":"ds")", "\"networ\u212A\":\"Ds\"", R"("Network":"domainsocket")"}) {
        const std::string stream = std::string("{") + network + "," + rest + "}";
        json cfg = built(R"({"outbounds":[)" + proxy + "," + freedom("streamSettings", stream) + "]}");
        EXPECT_EQ(cfg["outbounds"][0], json::parse(proxy)) << network;
        EXPECT_EQ(cfg["outbounds"][1]["streamSettings"], rest_only) << network;
    }
    // Every place the core reads an outbound's stream settings from, the older singular
    // "outbound" and "outboundDetour" included; a second folded "streamSettings" is merged into
    // the first by the core, so each is looked at.
    struct Where {
        OutboundPlace place;
        const char* stream_key;
    };
    const Where places[] = {{{"OUTBOUNDS", false}, "streamSettings"}, {{"outboundſ", false}, "STREAMSETTINGS"},
                            {{"outbounds", false}, "ſtreamſettingſ"}, {{"outbound", true}, "streamSettings"},
                            {{"Outbound", true}, "StreamSettings"},   {{"outboundDetour", false}, "streamSettings"},
                            {{"OUTBOUNDDETOUR", false}, "streamſettings"}};
    for (const auto& w : places) {
        json cfg = built(w.place.config(freedom(w.stream_key, R"({"network":"ds",)" + rest + "}")));
        EXPECT_EQ(w.place.in(cfg)[w.stream_key], rest_only) << w.place.key << " " << w.stream_key << ": " << cfg.dump();
    }
    json merged = built(R"({"outbounds":[{"protocol":"freedom","streamSettings":{"network":"tcp"},)"
                        R"("STREAMSETTINGS":{"network":"ds"},"ſtreamSettings":{"dsSettings":{"path":"/s"}}}]})");
    EXPECT_EQ(merged["outbounds"][0].dump(),
              R"({"STREAMSETTINGS":{},"protocol":"freedom","streamSettings":{"network":"tcp"},)"
              R"("ſtreamSettings":{"dsSettings":{"path":"/s"}}})");

    // Values the core reads as another network, or cannot read at all, and keys it does not
    // read as the network: they stay as the server wrote them.
    for (const char* stream : {R"({"network":"tcp"})", R"({"network":"ws"})", "{\"network\":\"domain\u017Fsocket\"}",
                               R"({"network":" ds"})", R"({"network":"dss"})", R"({"network":"unix"})",
                               R"({"network":5})", R"({"network":null})", R"({"network":["ds"]})",
                               R"({"networks":"ds"})", R"({"net-work":"ds"})"}) {
        const std::string outbound = freedom("streamSettings", stream);
        json cfg = built(R"({"outbounds":[)" + outbound + "]}");
        EXPECT_EQ(cfg["outbounds"][0], json::parse(outbound)) << stream;
    }
    const std::string elsewhere = R"({"protocol":"dns","settings":{"network":"ds"},"streamSetting":{"network":"ds"}})";
    EXPECT_EQ(built(R"({"outbounds":[)" + elsewhere + "]}")["outbounds"][0], json::parse(elsewhere));
}

// "redirect" sends every connection of a freedom outbound to the address it names, whatever the
// client asked for: one on this machine would hand a page the local services while the
// browser, which only sees the page's own host, never learns it. The core trims white space
// (Unicode's too) and brackets off the host and reads an IPv4 address mapped into IPv6 as
// the IPv4 one; a resolver may read the short and numeric forms of IPv4 ("127.1",
// "2130706433") and names under "localhost" as loopback.
TEST(WriteCoreConfig, NoRedirectLeadsToThisMachine) {
    const json rest = {{"domainStrategy", "UseIP"}, {"userLevel", 0}};
    auto settings = [&](const std::string& key, const std::string& value) {
        return R"({"domainStrategy":"UseIP","userLevel":0,")" + key + R"(":)" + value + "}";
    };
    for (const char* value :
         {"127.0.0.1:80", "127.1.2.3:80", "127.255.255.255:65535", "[::1]:80", "[0:0:0:0:0:0:0:1]:22",
          "[::1%lo]:80", "localhost:80", "LOCALHOST:80", "LocalHost:8080", "localhost.:80", "api.localhost:80",
          "API.LOCALHOST.:80", "0.0.0.0:0", "0.0.0.0:80", "[::]:443", "[::ffff:127.0.0.1]:80", "[::ffff:7f00:1]:80",
          "[::FFFF:0.0.0.0]:80", "[127.0.0.1]:80", "[ 127.0.0.1 ]:80", " 127.0.0.1:80", "127.0.0.1 :80",
          "\\u3000127.0.0.1:80", "\\u00a0localhost:80", "\\t[::1]:80", "127.1:80", "2130706433:80", "0x7f.1:80",
          "0177.0.0.1:80", "0:80", "127.0.0.1%lo:80", "127.0.0.1"}) {
        const std::string quoted = std::string("\"") + value + "\"";
        json cfg = built(R"({"outbounds":[{"protocol":"freedom","settings":)" + settings("redirect", quoted) + "}]}");
        EXPECT_EQ(cfg["outbounds"][0]["settings"], rest) << value;
    }
    // Every spelling of the keys that the core folds, in every list it reads outbounds from,
    // whatever the protocol's spelling (only a freedom outbound reads the field).
    struct Where {
        OutboundPlace place;
        const char *settings_key, *redirect_key;
    };
    const Where places[] = {{{"outbounds", false}, "settings", "REDIRECT"}, {{"OUTBOUNDS", false}, "SETTINGS", "Redirect"},
                            {{"outboundſ", false}, "ſettingſ", "redirect"}, {{"outbound", true}, "Settings", "redirect"},
                            {{"outboundDetour", false}, "settingſ", "reDirect"}};
    for (const auto& w : places) {
        json cfg = built(w.place.config(std::string(R"({"protocol":"Freedom",")") + w.settings_key + R"(":)" +
                                        settings(w.redirect_key, R"("localhost:2375")") + "}"));
        EXPECT_EQ(w.place.in(cfg)[w.settings_key], rest) << w.place.key << " " << w.settings_key << " " << w.redirect_key;
    }
    // Addresses elsewhere, a port alone (the client's own destination stays), and names that
    // only a resolver could send here stay as the server wrote them.
    for (const char* literal :
         {R"(":80")", R"("1.2.3.4:80")", R"("example.com:443")", R"("[2001:db8::1]:80")", R"("localhost.example:80")",
          R"("notlocalhost:80")", R"("localhostx:80")", R"("128.0.0.1:80")", R"("126.255.255.255:80")",
          R"("10.0.0.1:53")", R"("[::2]:80")", R"("127.0.0.1\u200b:80")", "5", "null"}) {
        const std::string outbound = R"({"protocol":"freedom","settings":)" + settings("redirect", literal) + "}";
        json cfg = built(R"({"outbounds":[)" + outbound + "]}");
        EXPECT_EQ(cfg["outbounds"][0], json::parse(outbound)) << literal;
    }
}

// The core's output already goes to xray.log; file paths in "log" would have the core create
// and append to files the server names. "none" only switches a log off.
TEST(WriteCoreConfig, LogKeepsItsSettingsButNoFilePaths) {
    const json added = {{"loglevel", "warning"}};
    struct Case {
        const char* log;
        json want;
    };
    const Case cases[] = {
        {R"({"access":"/tmp/a.log","error":"/tmp/e.log","loglevel":"debug","dnsLog":true})",
         {{"dnsLog", true}, {"loglevel", "debug"}}},
        {R"({"ACCESS":"/a","Error":"/e","acceſs":"/b","eRRoR":"/c","acceſſ":"/d"})", json::object()},
        {R"({"access":"none","error":"none"})", {{"access", "none"}, {"error", "none"}}},
        {R"({"access":"NONE","error":"./relative"})", json::object()},  // "NONE" names a file
        {R"({"access":"none","ACCESS":"/x"})", {{"access", "none"}}},
        {R"({"access":"","error":5,"maskAddress":"quarter"})", {{"maskAddress", "quarter"}}},
        {R"({"accessLog":"/a","errors":"/e"})", {{"accessLog", "/a"}, {"errors", "/e"}}},
        {"null", nullptr},
        {R"("text")", "text"},
    };
    for (const auto& c : cases) {
        json cfg = built(std::string(R"({"outbounds":[],"log":)") + c.log + "}");
        EXPECT_EQ(cfg["log"], c.want) << c.log;
    }
    // The core finds the log object under any letter case too.
    json cfg = built(R"({"outbounds":[],"Log":{"access":"/a","loglevel":"info"},"LOG":{"error":"/e"}})");
    EXPECT_EQ(cfg["Log"], json({{"loglevel", "info"}}));
    EXPECT_EQ(cfg["LOG"], json::object());
    EXPECT_EQ(cfg["log"], added);
}

TEST(WriteCoreConfig, BracketsInsideStringsAreNotNesting) {
    const std::string brackets(2000, '[');
    json cfg = built(R"({"outbounds":[],"x":"\")" + brackets + "\"}");
    EXPECT_EQ(cfg["x"], "\"" + brackets);
}

TEST(WriteCoreConfig, DuplicateKeysKeepTheLastAndNumbersRoundTrip) {
    json cfg = built(R"({"outbounds":[],"x":1,"x":2,"big":18446744073709551615,"neg":-9223372036854775808,"f":0.1})");
    EXPECT_EQ(cfg["x"], 2);
    EXPECT_EQ(cfg["big"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(cfg["neg"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(cfg["f"].get<double>(), 0.1);
}

TEST(WriteCoreConfig, FailureTextsAndTheFileLeftUntouched) {
    TempDir dir;
    const fs::path file = dir / "xray-config.json";
    write_file(file, "previous connect");
    struct Case { std::string config; std::string want_prefix; };
    const std::string parse = "конфиг сервера не разобрать: ";
    const std::string shape = "конфиг сервера должен быть объектом";
    const Case cases[] = {
        {"not json", parse + "parse error at line 1, column 2"},
        {"{\n  \"a\": 1,\n  oops\n}", parse + "parse error at line 3, column 3"},
        {"", parse + "parse error at line 1, column 1"},
        {"{} {}", parse + "parse error at line 1, column 4"},
        {"{\"outbounds\":[]", parse + "parse error at line 1, column 16"},
        {"{\"a\":\"\xFF\"}", parse + "parse error at line 1, column 7"},
        {std::string(10000, '[') + std::string(10000, ']'), parse + "parse error at line 1, column 513"},
        {std::string("{}\0{}", 5), parse + "parse error at line 1, column 3"},
        {"[]", shape}, {"\"text\"", shape}, {"42", shape}, {"true", shape}, {"false", shape}, {"null", shape},
        {"  [{\"outbounds\":[]}]  ", shape},
    };
    for (const auto& c : cases) {
        Status s = write_core_config(c.config, 10808, 10809, file);
        ASSERT_FALSE(s.ok()) << c.config.substr(0, 40);
        EXPECT_EQ(s.error().substr(0, c.want_prefix.size()), c.want_prefix) << s.error();
        EXPECT_TRUE(engine::valid_utf8(s.error())) << s.error();
        if (c.want_prefix == shape) {
            EXPECT_EQ(s.error(), shape);
        }
        EXPECT_EQ(read_file(file), "previous connect") << c.config.substr(0, 40);
    }
}

TEST(WriteCoreConfig, CreatedOwnerOnlyAndRewrittenWhole) {
    TempDir dir;
    const fs::path file = dir / "xray-config.json";
    const mode_t old = ::umask(0);
    Status s = write_core_config(kServer, 10808, 10809, file);
    ::umask(old);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(file_mode(file), 0600u);

    ASSERT_TRUE(write_core_config("{}", 1, 2, file).ok());
    EXPECT_EQ(json::parse(read_file(file)), built("{}", 1, 2)) << "no bytes of the longer file remain";
}

TEST(WriteCoreConfig, LooseModeOfAnOlderFileIsTightened) {
    TempDir dir;
    const fs::path file = dir / "xray-config.json";
    write_file(file, "older file, readable by all");
    fs::permissions(file, fs::perms(0644));
    ASSERT_TRUE(write_core_config(kServer, 10808, 10809, file).ok());
    EXPECT_EQ(file_mode(file), 0600u);
}

// The log directory may be shared (the "." fallback): whatever stands at the name, another
// user's readable file or a link, is replaced by a new file of our own, never written through.
TEST(WriteCoreConfig, WhatStandsAtTheNameIsReplacedNeverWrittenThrough) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& dir);
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"another user's file, readable by all",
         [](const fs::path& dir) {
             write_file(dir / "xray-config.json", "someone else's");
             fs::permissions(dir / "xray-config.json", fs::perms(0666));
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown((dir / "xray-config.json").c_str(), 65534, 65534), 0);
             }
             fs::create_hard_link(dir / "xray-config.json", dir / "other");  // its old content
         },
         {"other", "xray-config.json"}},
        {"link to a file",
         [](const fs::path& dir) {
             write_file(dir / "other", "someone else's");
             fs::permissions(dir / "other", fs::perms(0666));
             fs::create_symlink(dir / "other", dir / "xray-config.json");
         },
         {"other", "xray-config.json"}},
        {"dangling link",
         [](const fs::path& dir) { fs::create_symlink(dir / "made-through-the-link", dir / "xray-config.json"); },
         {"xray-config.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.prepare(dir.path());
        struct stat before{};
        if (c.names.contains("other")) before = lstat_of(dir / "other");
        ASSERT_TRUE(write_core_config(kServer, 10808, 10809, dir / "xray-config.json").ok());

        const struct stat st = lstat_of(dir / "xray-config.json");
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(read_file(dir / "xray-config.json"), build_core_config(kServer, 10808, 10809).value());
        EXPECT_EQ(names_in(dir.path()), c.names) << "no temporary file is left, nothing made through a link";
        if (c.names.contains("other")) {
            const struct stat after = lstat_of(dir / "other");
            EXPECT_EQ(read_file(dir / "other"), "someone else's");
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
}

// A write cut short (here by the file size limit) leaves the previous connect's file whole.
TEST(WriteCoreConfig, AWriteCutShortLeavesThePreviousFileWhole) {
    TempDir dir;
    const fs::path file = dir / "xray-config.json";
    write_file(file, "previous connect");
    struct rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 64;
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status s = write_core_config(kServer, 10808, 10809, file);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "не удалось сохранить конфиг ядра: File too large");
    EXPECT_EQ(read_file(file), "previous connect");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"xray-config.json"});
}

TEST(WriteCoreConfig, UnwritablePathGivesTheSystemDescription) {
    TempDir dir;
    fs::create_directory(dir / "a-directory");
    write_file(dir / "a-file", "");
    struct Case { fs::path file; const char* want; };
    const Case cases[] = {
        {dir / "missing" / "xray-config.json", "не удалось сохранить конфиг ядра: No such file or directory"},
        {dir / "a-file" / "xray-config.json", "не удалось сохранить конфиг ядра: Not a directory"},
        {dir / "a-directory", "не удалось сохранить конфиг ядра: Is a directory"},
    };
    for (const auto& c : cases) {
        Status s = write_core_config("{}", 10808, 10809, c.file);
        ASSERT_FALSE(s.ok()) << c.file;
        EXPECT_EQ(s.error(), c.want) << c.file;
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a-directory", "a-file"})) << "no temporary file is left";
}

namespace {

// The file written with the hosts file given, read back.
json written(const std::string& server, const fs::path& hosts_file) {
    TempDir dir;
    Status s = write_core_config(server, 10808, 10809, dir / "xray-config.json", hosts_file);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? json::parse(read_file(dir / "xray-config.json")) : json();
}

std::string host_name() {
    char name[256] = {};
    EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
    return name;
}

// Debian's lines, the host name's line on a workstation, an ad blocker's and a few odd ones:
// every name given to a loopback or unspecified address leads here.
const char* const kHostsFixture =
    "# The following lines are desirable for IPv6 capable hosts\n"
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1\tworkstation.lan workstation   # the host name's line\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "ff02::1 ip6-allnodes\n"
    "0.0.0.0 ads.tracker.example\n"
    "10.1.2.3 nas.lan\n"
    "::ffff:127.0.0.2 mapped.lan\n"
    "#127.0.0.1 commented.lan\n"
    "127.0.0.1 Printer.LAN# no space before the comment\n"
    "  :: anyv6.lan\n"
    "127.1 short.lan\n";

}  // namespace

// Names as fixed as "localhost" (Debian's and Ubuntu's ::1 line, Fedora's lines), every name
// the machine's hosts file gives to a loopback or unspecified address, and the machine's own
// host name lead to this machine as surely as 127.0.0.1 does. The hosts file is read at every
// write: a name added to it since counts at once.
TEST(WriteCoreConfig, NoRedirectLeadsToANameOfThisMachine) {
    TempDir dir;
    const fs::path hosts = dir / "hosts";
    write_file(hosts, kHostsFixture);
    const json rest = {{"userLevel", 0}};
    auto freedom = [](const std::string& redirect) {
        return R"({"outbounds":[{"protocol":"freedom","settings":{"userLevel":0,"redirect":")" + redirect + R"("}}]})";
    };
    const std::string me = host_name();
    for (const std::string& value : std::vector<std::string>{"ip6-localhost:8000", "IP6-LOCALHOST:8000", "ip6-loopback:8000", "[ip6-loopback]:8000",
          "localhost.localdomain:8000", "LocalHost.LocalDomain.:8000", "localhost4:8000", "localhost6:8000",
          "localhost4.localdomain4:8000", "localhost6.localdomain6:8000", "api.localhost.localdomain:80",
          "workstation.lan:8000", "WORKSTATION:8000", "workstation.lan.:8000", "ads.tracker.example:443",
          "mapped.lan:80", "printer.lan:631", "anyv6.lan:80", "short.lan:80", me + ":8000", me + ".:22"}) {
        EXPECT_EQ(written(freedom(value), hosts)["outbounds"][0]["settings"], rest) << value;
    }
    for (const std::string& value : std::vector<std::string>{"nas.lan:80", "ip6-allnodes:80", "commented.lan:80", "ip6-localhostx:80",
                                     "localhost5:80", "localdomain:80", "workstation.example:80", me + "x:80"}) {
        EXPECT_EQ(written(freedom(value), hosts)["outbounds"][0]["settings"]["redirect"], value) << value;
    }

    EXPECT_EQ(written(freedom("later.lan:80"), hosts)["outbounds"][0]["settings"]["redirect"], "later.lan:80");
    write_file(hosts, std::string(kHostsFixture) + "127.0.0.1 later.lan\n");
    EXPECT_EQ(written(freedom("later.lan:80"), hosts)["outbounds"][0]["settings"], rest) << "read at every write";

    // Without a hosts file the fixed names and the host name still count.
    const fs::path none = dir / "no-such-hosts";
    EXPECT_EQ(written(freedom("ip6-localhost:80"), none)["outbounds"][0]["settings"], rest);
    EXPECT_EQ(written(freedom(me + ":80"), none)["outbounds"][0]["settings"], rest);
    EXPECT_EQ(written(freedom("workstation:80"), none)["outbounds"][0]["settings"]["redirect"], "workstation:80");
}

// No server of a subscription is on the person's machine: an outbound that dials one there
// (trojan without TLS, shadowsocks "none", an http or socks proxy, a DNS forwarder) hands the
// page's raw request to a local daemon or the person's own tunnel. The core reads a server's
// address from every "vnext" and "servers" entry, from the settings themselves (the newer
// core's short form, the DNS outbound) and from a WireGuard peer's endpoint, under every
// spelling it folds; each is refused before anything starts.
TEST(WriteCoreConfig, AServerOnThisMachineIsRefused) {
    TempDir dir;
    const fs::path hosts = dir / "hosts";
    write_file(hosts, kHostsFixture);
    const fs::path file = dir / "xray-config.json";
    write_file(file, "previous connect");
    auto refused = [&](const std::string& config, const std::string& address) {
        Status s = write_core_config(config, 10808, 10809, file, hosts);
        EXPECT_FALSE(s.ok()) << config;
        if (!s.ok()) {
            EXPECT_EQ(s.error(), "конфиг сервера ведёт на этот компьютер: " + address) << config;
        }
        EXPECT_EQ(read_file(file), "previous connect") << config;
    };
    auto entry = [](const std::string& address) { return R"({"address":")" + address + R"(","port":1080})"; };
    const std::string me = host_name();
    const std::vector<std::string> here = {"127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST.", "ip6-localhost",
                                           "localhost4", "::1", "[::1]", "0.0.0.0", "::", "::ffff:127.0.0.1",
                                           " 127.0.0.1", "2130706433", "printer.lan", "workstation", me};
    for (const std::string& address : here) {
        refused(R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[)" + entry(address) + "]}}]}", address);
    }
    struct Place {
        std::string outbounds;  // with @ where the address goes
        std::string shown = "@";
    };
    const Place places[] = {
        {R"("outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"de.example"},{"address":"@"}]}}])"},
        {R"("outbounds":[{"protocol":"vless","settings":{"VNEXT":[{"Address":"@","port":443}]}}])"},
        {R"("outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"@","method":"none"}]}}])"},
        {R"("outbounds":[{"protocol":"socks","Settings":{"ſervers":[{"ADDRESS":"@","port":1080}]}}])"},
        {R"("outbounds":[{"protocol":"http","ſettingſ":{"servers":[{"address":"@","port":3128}]}}])"},
        {R"("outbounds":[{"protocol":"dns","settings":{"address":"@","port":53}}])"},
        {R"("outbounds":[{"protocol":"vless","settings":{"address":"@","port":443,"id":"u-1"}}])"},
        {R"("outbounds":[{"protocol":"wireguard","settings":{"address":["10.0.0.2/32"],"peers":[{"endpoint":"[@]:51820"}]}}])",
         "[@]:51820"},
        {R"("outbounds":[{"protocol":"wireguard","settings":{"PEERS":[{"Endpoint":"[@]:51820"}]}}])", "[@]:51820"},
        {R"("outboundDetour":[{"protocol":"trojan","settings":{"servers":[{"address":"@"}]}}])"},
        {R"("outbound":{"protocol":"Trojan","settings":{"servers":[{"address":"@"}]}})"},
        {R"("OUTBOUNDS":[{"protocol":"freedom","tag":"direct"},{"protocol":"whatever","settings":{"servers":[{"address":"@"}]}}])"},
    };
    auto put = [](std::string text, const std::string& address) { return text.replace(text.find('@'), 1, address); };
    for (const auto& p : places) {
        for (const std::string address : {"127.0.0.1", "ip6-loopback", "::1"})
            refused("{" + put(p.outbounds, address) + "}", put(p.shown, address));
    }
    refused(R"({"outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"localhost:51820"}]}}]})",
            "localhost:51820");
    // Servers elsewhere, and values the core does not read as a server's address, connect.
    for (const std::string config :
         {R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"de.example","port":443}]}}]})",
          R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"10.1.2.3"},{"address":"nas.lan"}]}}]})",
          R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":5},{"address":null},{"addresses":"127.0.0.1"}]}}]})",
          R"({"outbounds":[{"protocol":"wireguard","settings":{"address":["127.0.0.1/32"],"peers":[{"endpoint":"1.2.3.4:51820"}]}}]})",
          R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"de.example","users":[{"address":"127.0.0.1"}]}]}}]})",
          R"({"outbounds":[{"protocol":"freedom","sendThrough":"127.0.0.1","settings":{"redirect":"de.example:443"}}]})",
          R"({"outbounds":[],"dns":{"servers":["127.0.0.1"]},"address":"127.0.0.1"})"}) {
        EXPECT_TRUE(write_core_config(config, 10808, 10809, file, hosts).ok()) << config;
    }
}

// Keys that have the core read a local file (a certificate or its key named by path) or write
// one (the TLS key log) go, under every spelling the core folds, in every stream settings of
// every outbound; a certificate entry that named a file goes whole, as half a pair is of no
// use. Inline certificates stay.
TEST(WriteCoreConfig, NoKeyHasTheCoreReadOrWriteALocalFile) {
    const json inline_entry = {{"certificate", {"-----BEGIN CERTIFICATE-----", "MIIB"}},
                               {"key", {"-----BEGIN PRIVATE KEY-----", "MIGH"}},
                               {"usage", "encipherment"}};
    struct Case {
        const char* stream;   // the outbound's stream settings
        json want;
    };
    const Case cases[] = {
        {R"({"security":"tls","tlsSettings":{"serverName":"de.example","certificates":[)"
         R"({"certificateFile":"/home/me/.ssh/client.pem","keyFile":"/home/me/.ssh/client.key"}]}})",
         {{"security", "tls"}, {"tlsSettings", {{"serverName", "de.example"}, {"certificates", json::array()}}}}},
        {R"({"TLSSETTINGS":{"Certificates":[{"CERTIFICATEFILE":"/c"},{"keyfile":"/k","certificate":["x"]},)"
         R"({"certificate":["-----BEGIN CERTIFICATE-----","MIIB"],"key":["-----BEGIN PRIVATE KEY-----","MIGH"],"usage":"encipherment"}]}})",
         {{"TLSSETTINGS", {{"Certificates", {inline_entry}}}}}},
        {"{\"tlsſettings\":{\"certificateſ\":[{\"certificateFile\":\"/c\",\"keyFile\":\"/k\"}],\"masterKeyLog\":\"/tmp/keys\"}}",
         {{"tlsſettings", {{"certificateſ", json::array()}}}}},
        {R"({"security":"reality","realitySettings":{"serverName":"x","MASTERKEYLOG":"/tmp/k","masterKeyLog":"none"}})",
         {{"security", "reality"}, {"realitySettings", {{"serverName", "x"}}}}},
        {R"({"xtlsSettings":{"certificates":[{"certificateFile":"/c","usage":"verify"}],"masterkeylog":"/k"}})",
         {{"xtlsSettings", {{"certificates", json::array()}}}}},
        {R"({"tlsSettings":{"certificates":"none","certificateFile":"/kept","allowInsecure":true}})",
         {{"tlsSettings", {{"certificates", "none"}, {"certificateFile", "/kept"}, {"allowInsecure", true}}}}},
    };
    for (const auto& c : cases) {
        const std::string outbound = std::string(R"({"protocol":"vless","streamSettings":)") + c.stream + "}";
        EXPECT_EQ(built(R"({"outbounds":[)" + outbound + "]}")["outbounds"][0]["streamSettings"], c.want) << c.stream;
    }
    // Every place the core reads an outbound from, and every folded stream settings key.
    const OutboundPlace places[] = {{"outbounds", false}, {"OUTBOUNDDETOUR", false}, {"outbound", true}};
    for (const auto& place : places) {
        json cfg = built(place.config(R"({"protocol":"trojan","ſtreamSettings":{"tlsSettings":{"certificates":[)"
                                      R"({"certificateFile":"/c","keyFile":"/k"}]}}})"));
        EXPECT_EQ(place.in(cfg)["ſtreamSettings"], json::parse(R"({"tlsSettings":{"certificates":[]}})")) << place.key;
    }
}
