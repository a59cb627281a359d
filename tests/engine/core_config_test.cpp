#include <sys/stat.h>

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

TEST(WriteCoreConfig, UnwritablePathGivesTheSystemDescription) {
    TempDir dir;
    fs::create_directory(dir / "a-directory");
    struct Case { fs::path file; const char* want; };
    const Case cases[] = {
        {dir / "missing" / "xray-config.json", "не удалось сохранить конфиг ядра: No such file or directory"},
        {dir / "a-directory", "не удалось сохранить конфиг ядра: Is a directory"},
        {"/dev/full", "не удалось сохранить конфиг ядра: No space left on device"},  // the write fails
    };
    for (const auto& c : cases) {
        Status s = write_core_config("{}", 10808, 10809, c.file);
        ASSERT_FALSE(s.ok()) << c.file;
        EXPECT_EQ(s.error(), c.want) << c.file;
    }
}
