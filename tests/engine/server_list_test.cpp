/*
 * Checks summarize_server, which reads a JSON text holding one configuration object or an array of
 * them and returns one ServerEntry per object that has an outbounds array. A table of edge cases
 * runs through expect_entries, which compares the count and then name, address, network and
 * security entry by entry. A second table lists texts that must give an empty list rather than a
 * partial one. Separate tests check the config text of each entry. The last test builds a
 * 300-candidate array and compares each entry with the same candidate summarized alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/server_list.hpp"

using namespace engine;
using nlohmann::json;

namespace {

// What a test expects of one entry; `config` is checked separately where it matters.
struct Want {
    // Compared as plain strings; where an outbound gives no usable network or security the
    // expected values are "tcp" and "none".
    std::string name, address, network, security;
};

// ASSERT_EQ on the size ends the helper before indexing, so a short result is never read past its
// end; each message carries the input and the index.
void expect_entries(const std::string& text, const std::vector<Want>& want) {
    auto list = summarize_server(text);
    ASSERT_EQ(list.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(list[i].name, want[i].name) << text << " #" << i;
        EXPECT_EQ(list[i].address, want[i].address) << text << " #" << i;
        EXPECT_EQ(list[i].network, want[i].network) << text << " #" << i;
        EXPECT_EQ(list[i].security, want[i].security) << text << " #" << i;
    }
}

// The address is spliced in raw, so callers must pass text without quotes or backslashes.
std::string vless(const std::string& address) {
    return R"({"protocol":"vless","settings":{"vnext":[{"address":")" + address + R"("}]}})";
}

}  // namespace

// The table pins down these rules. A name comes from remarks when it is a string with something
// besides white space, and it is kept unstripped. Otherwise the name is the address, and failing
// that "Сервер N". N counts every object in the array, skipped ones included, but not non-object
// elements. The address comes from the first outbound with an exact lowercase protocol such as
// vless, trojan, vmess or shadowsocks. Only that outbound's streamSettings are read.
TEST(SummarizeServer, EdgeCases) {
    // name only labels the case in SCOPED_TRACE.
    struct Case { const char* name; std::string text; std::vector<Want> want; };
    // Example: in the second case the middle object has no outbounds and gives no entry, yet the
    // third is still named "Сервер 3". In the 512-level case, the outer object plus 511 brackets
    // is exactly 512 levels, while brackets inside a string never count.
    const Case cases[] = {
        {"single vless object",
         R"({"remarks":"Германия","outbounds":[)" + vless("de.example") + "]}",
         {{"Германия", "de.example", "tcp", "none"}}},
        {"second without outbounds, third nameless",
         R"([{"remarks":"A","outbounds":[]},{"remarks":"B"},{"outbounds":[{"protocol":"freedom"}]}])",
         {{"A", "", "tcp", "none"}, {"Сервер 3", "", "tcp", "none"}}},
        {"non-objects in the array are not counted",
         R"([1,"text",null,{"outbounds":[]}])", {{"Сервер 1", "", "tcp", "none"}}},
        {"object without outbounds", R"({"remarks":"x"})", {}},
        {"outbounds an object", R"({"outbounds":{"protocol":"vless"}})", {}},
        {"outbounds null in an array uses up a position",
         R"([{"outbounds":null},{"outbounds":[]}])", {{"Сервер 2", "", "tcp", "none"}}},
        {"freedom then trojan with servers",
         R"({"outbounds":[{"protocol":"freedom"},{"protocol":"trojan","settings":{"servers":[{"address":"t.example"},{"address":"u"}]}}]})",
         {{"t.example", "t.example", "tcp", "none"}}},
        {"protocol in capitals is not supported",
         R"({"outbounds":[{"protocol":"VLESS","settings":{"vnext":[{"address":"a"}]}}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"protocol not a text",
         R"({"outbounds":[{"protocol":1},"vless",{"protocol":"vmess","settings":{"vnext":[{"address":"m"}]}}]})",
         {{"m", "m", "tcp", "none"}}},
        {"remarks only spaces falls back to the address",
         R"({"remarks":"  \t\u00a0","outbounds":[)" + vless("a.example") + "]}",
         {{"a.example", "a.example", "tcp", "none"}}},
        {"remarks not a text", R"({"remarks":5,"outbounds":[]})", {{"Сервер 1", "", "tcp", "none"}}},
        {"remarks keep their spaces",
         R"({"remarks":" Нидерланды ","outbounds":[]})", {{" Нидерланды ", "", "tcp", "none"}}},
        {"empty vnext, servers used",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"vnext":[],"servers":[{"address":"ss"}]}}]})",
         {{"ss", "ss", "tcp", "none"}}},
        {"vnext first element not an object: servers ignored",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":["x"],"servers":[{"address":"s"}]}}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"vnext not an array, servers used",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":{"address":"v"},"servers":[{"address":"s"}]}}]})",
         {{"s", "s", "tcp", "none"}}},
        {"address not a text",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":1}]}}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"settings not an object",
         R"({"outbounds":[{"protocol":"vless","settings":[{"vnext":[{"address":"a"}]}]}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"security without network",
         R"({"outbounds":[{"protocol":"vless","streamSettings":{"security":"reality"}}]})",
         {{"Сервер 1", "", "tcp", "reality"}}},
        {"empty texts taken as they are",
         R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"","security":""}}]})",
         {{"Сервер 1", "", "", ""}}},
        {"network and security of other types ignored",
         R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":1,"security":null}}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"streamSettings not an object",
         R"({"outbounds":[{"protocol":"vless","streamSettings":"ws"}]})", {{"Сервер 1", "", "tcp", "none"}}},
        {"stream settings of an unchosen outbound are not read",
         R"({"outbounds":[{"protocol":"freedom","streamSettings":{"network":"ws"}}]})",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"the same configuration twice",
         "[" + std::string(R"({"outbounds":[)") + vless("d") + "]}," + R"({"outbounds":[)" + vless("d") + "]}]",
         {{"d", "d", "tcp", "none"}, {"d", "d", "tcp", "none"}}},
        {"brackets inside a string are not nesting",
         R"({"remarks":"\")" + std::string(2000, '[') + R"(","outbounds":[]})",
         {{"\"" + std::string(2000, '['), "", "tcp", "none"}}},
        {"512 levels are fine",
         R"({"outbounds":[],"x":)" + std::string(511, '[') + std::string(511, ']') + "}",
         {{"Сервер 1", "", "tcp", "none"}}},
        {"white space around the value", " \n\t{\"outbounds\":[]}\r\n ", {{"Сервер 1", "", "tcp", "none"}}},
    };
    for (const auto& c : cases) {
        // Tags any failure inside expect_entries with the case name.
        SCOPED_TRACE(c.name);
        expect_entries(c.text, c.want);
    }
}

// Covers texts that are not one complete JSON value, top-level values that are not objects or
// arrays of objects, and an empty array. It also covers an invalid UTF-8 byte and nesting beyond
// 512 levels. None may throw; each must yield nothing.
TEST(SummarizeServer, BadInputGivesTheEmptyList) {
    // The length-17 constructor keeps the NUL that follows the 16 JSON characters, which a plain
    // literal would drop. The 100000-bracket texts test depth both at the top level and nested
    // inside an object.
    const std::string cases[] = {
        "", "   ", "not json", "{\"outbounds\":[]} trailing", "{\"outbounds\":[]", "[1,2,3]", "[]", "\"text\"",
        "42", "null", "true", "{\"outbounds\":[],\"remarks\":\"\xFF\"}", std::string("{\"outbounds\":[]}\0", 17),
        std::string(100000, '[') + std::string(100000, ']'),
        "{\"outbounds\":[],\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
        std::string(1000, '{'),
        R"({"outbounds":[],"x":)" + std::string(512, '[') + std::string(512, ']') + "}",  // 513 levels
    };
    for (const auto& text : cases) {
        // Only the first 40 characters go into the message, so the huge bracket inputs stay
        // readable.
        EXPECT_TRUE(summarize_server(text).empty()) << text.substr(0, 40);
    }
}

// The expected config shows several rules at once. White space is dropped and keys are sorted at
// every level. Of the duplicate "x" keys the last one, 2, survives. Network and security come from
// the chosen vless outbound.
TEST(SummarizeServer, ConfigIsCompactSortedAndParsesBackEqual) {
    const std::string text =
        R"({ "remarks" : "R", "outbounds" : [ {"tag":"p","streamSettings":{"security":"tls","network":"grpc"},)"
        R"("protocol":"vless","settings":{"vnext":[{"port":443,"address":"a"}]}} ], "dns": {"servers": ["1.1.1.1"]}, "x": 1, "x": 2 })";
    auto list = summarize_server(text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].config,
              R"({"dns":{"servers":["1.1.1.1"]},"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a","port":443}]},)"
              R"("streamSettings":{"network":"grpc","security":"tls"},"tag":"p"}],"remarks":"R","x":2})");
    // Parsing both sides shows that the compact form loses no value of the input.
    EXPECT_EQ(json::parse(list[0].config), json::parse(text));
    EXPECT_EQ(list[0].network, "grpc");
    EXPECT_EQ(list[0].security, "tls");
}

// The config is the element's own object, not the whole array.
TEST(SummarizeServer, EachArrayEntryCarriesItsOwnConfig) {
    auto list = summarize_server(R"([{"outbounds":[],"remarks":"a"},{"outbounds":[],"remarks":"b"}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].config, R"({"outbounds":[],"remarks":"a"})");
    EXPECT_EQ(list[1].config, R"({"outbounds":[],"remarks":"b"})");
}

// Every entry of a long, mixed list gets its own texts, the config exactly the library's
// compact form of its own candidate: skipped candidates, positional names, names from the
// address, empty and long texts, escapes and non-ASCII text side by side.
TEST(SummarizeServer, LongMixedListKeepsEachEntrysOwnTexts) {
    std::vector<std::string> candidates;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        // Pattern by i % 5: 0 uses escaped remarks and an address, 1 has no outbounds, 2 has a
        // long address, 3 is trojan without an address and with non-ASCII escapes, and 4 has blank
        // remarks.
        switch (i % 5) {
            case 0: candidates.push_back(R"({"remarks":"Сервер \"№)" + n + R"(\"\n\t","outbounds":[)" + vless("a" + n + ".example") + "]}"); break;
            case 1: candidates.push_back(R"({"remarks":"skipped )" + n + R"("})"); break;
            case 2: candidates.push_back(R"({"outbounds":[)" + vless(std::string(i, 'x') + n) + R"(],"z":[1.5,-2,true,null]})"); break;
            case 3: candidates.push_back(R"({"outbounds":[{"protocol":"trojan","streamSettings":{"network":"","security":"tls"}}],"u":"\u00e9\ud83d\ude00"})"); break;
            default: candidates.push_back(R"({"outbounds":[],"remarks":"   "})"); break;
        }
    }
    std::string text = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) text += (i ? "," : "") + candidates[i];
    text += "]";

    auto list = summarize_server(text);
    // Tracks the next entry in the result, since candidates with i % 5 == 1 produce none.
    std::size_t at = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i % 5 == 1) continue;
        SCOPED_TRACE(candidates[i]);
        // Stops before indexing if the list came out short.
        ASSERT_LT(at, list.size());
        const ServerEntry& e = list[at++];
        // Equality with the candidate's own dump shows that no text from a neighbouring candidate
        // leaks into this entry.
        EXPECT_EQ(e.config, json::parse(candidates[i]).dump());
        auto alone = summarize_server(candidates[i]);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(e.address, alone[0].address);
        EXPECT_EQ(e.network, alone[0].network);
        EXPECT_EQ(e.security, alone[0].security);
        // A candidate summarized alone is always at position 1. In the whole list its number is i
        // + 1 and counts skipped candidates, so i = 4 gives "Сервер 5".
        if (alone[0].name == "Сервер 1") {
            EXPECT_EQ(e.name, "Сервер " + std::to_string(i + 1));  // the position in the whole list
        } else {
            EXPECT_EQ(e.name, alone[0].name);
        }
    }
    // Every entry was matched to a candidate, with none left over.
    EXPECT_EQ(at, list.size());
}
