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
              R"("sniffing":{"destOverride":["http","tls"],"enabled":true,"routeOnly":false},"tag":"socks"},)"
              R"({"listen":"127.0.0.1","port":10809,"protocol":"http","settings":{},)"
              R"("sniffing":{"destOverride":["http","tls"],"enabled":true,"routeOnly":false},"tag":"http"}],)"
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
