// load_subscription against a subscription server on 127.0.0.1: the bodies it reads, the
// request it sends, the list it keeps; and the pure rules underneath.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/subscription.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/env_var.hpp"
#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/raw_peer.hpp"
#include "support/subscription.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::kEmptySubscriptionText;
using nlohmann::json;
using ::testing::ElementsAre;

const std::string kAlpha = support::server_config("Альфа", "a.example.net", "ws", "tls");
const std::string kBeta = support::server_config("Бета", "b.example.net", "tcp", "none");
const std::string kPair = support::json_array({kAlpha, kBeta});

// The pair with blanks added until its length is not a multiple of 3, so its Base64 ends in
// padding; or, with `multiple`, until it is one, so that it needs none.
std::string pair_sized(bool multiple) {
    std::string j = kPair;
    while ((j.size() % 3 == 0) != multiple) j += ' ';
    return j;
}

// A subscription server that answers /sub with whatever status and body the test set last.
class Subscription : public ::testing::Test {
protected:
    Subscription() {
        server.get("/sub", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "text/plain");
        });
        server.start();
    }
    void serve(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }
    engine::Result<nlohmann::ordered_json> load(const std::string& hwid = "hw-1") {
        return app::load_subscription(state, server.url("/sub"), hwid);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(state.servers_mutex);
        std::vector<std::string> out;
        for (const auto& s : state.servers) out.push_back(s.name);
        return out;
    }

    support::NoProxyEnv no_proxy;
    std::mutex mutex;
    int status = 200;
    std::string body;
    support::HttpServer server;
    app::AppState state;
};

TEST_F(Subscription, ReadsEveryBodyShapeTheSellersSend) {
    const std::string padded = support::base64(pair_sized(false), true);
    ASSERT_TRUE(padded.find('=') != std::string::npos);
    const std::string url_safe = support::base64_url(support::json_array({kAlpha, support::server_config("x??>~", "c.example.net")}));
    ASSERT_TRUE(url_safe.find_first_of("-_") != std::string::npos);
    const std::string links = "vless://id@a.example.net:443?type=ws#A\nvmess://eyJ2IjoiMiJ9\n";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::vector<std::string> names;  // empty: the call fails with `error`
        std::string error = kEmptySubscriptionText;
    } cases[] = {
        {"JSON array", 200, kPair, {"Альфа", "Бета"}},
        {"one JSON object", 200, kBeta, {"Бета"}},
        {"JSON in Unicode blanks", 200, "\u00A0\u3000\n" + kPair + "\r\n\u2028", {"Альфа", "Бета"}},
        {"Base64 with line breaks and padding", 200, padded, {"Альфа", "Бета"}},
        {"URL-safe Base64 without padding", 200, url_safe, {"Альфа", "x??>~"}},
        {"Base64 of JSON with blanks around it", 200, support::base64("\n  " + kPair + "\t\n"), {"Альфа", "Бета"}},
        {"six spare bits", 200, support::base64(pair_sized(true)) + "Q", {"Альфа", "Бета"}},
        {"padding in the middle", 200, support::base64(kAlpha + " ") + support::base64(kBeta + " "), {}},
        {"blanks only", 200, " \n\t \r\n ", {}},
        {"padding only", 200, "====", {}},
        {"share links", 200, links, {}},
        {"share links in Base64", 200, support::base64(links), {}},
        {"byte-order mark", 200, bom + kPair, {}},
        {"byte-order mark in Base64", 200, support::base64(bom + kPair), {}},
        {"object without outbounds", 200, R"({"remarks":"x"})", {}},
        {"brace that yields nothing", 200, R"({"outbounds":{}})", {}},
        {"vertical tab inside Base64", 200, "W3\x0bt9XQ", {}},
        {"Base64 of invalid UTF-8", 200, support::base64(kPair + "\xff"), {}},
        {"404", 404, kPair, {}, "сервер подписки ответил 404"},
        {"500", 500, "", {}, "сервер подписки ответил 500"},
        {"204", 204, "", {}},
        {"299", 299, kPair, {"Альфа", "Бета"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.status, c.body);
        auto items = load();
        if (c.names.empty()) {
            ASSERT_FALSE(items.ok());
            EXPECT_EQ(items.error(), c.error);
            continue;
        }
        ASSERT_TRUE(items.ok()) << items.error();
        std::vector<std::string> got;
        for (std::size_t i = 0; i < items.value().size(); ++i) {
            EXPECT_EQ(items.value()[i]["index"], i);
            got.push_back(items.value()[i]["name"]);
        }
        EXPECT_EQ(got, c.names);
        EXPECT_EQ(names(), c.names);
    }
}

TEST_F(Subscription, AnswersTheItemsInKeyOrderWithTheirTransport) {
    serve(200, support::json_array({kAlpha, kBeta, support::server_config("Г", "g.example.net", "ws", ""),
                                    support::server_config("Д", "d.example.net", "grpc", "None")}));
    auto items = load();
    ASSERT_TRUE(items.ok()) << items.error();
    EXPECT_EQ(items.value().dump(),
              R"([{"index":0,"name":"Альфа","transport":"tls · ws"},{"index":1,"name":"Бета","transport":"tcp"},)"
              R"({"index":2,"name":"Г","transport":"ws"},{"index":3,"name":"Д","transport":"None · grpc"}])");
}

TEST_F(Subscription, SendsTheSixDeviceHeaders) {
    serve(200, kPair);
    ASSERT_TRUE(load("").ok());
    ASSERT_TRUE(load("abc-123").ok());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    const auto& r = seen[1];
    EXPECT_EQ(r.header("x-hwid"), "abc-123");
    EXPECT_EQ(r.header("x-device-os"), "Linux");
    EXPECT_EQ(r.header("x-ver-os"), app::os_pretty_name());
    EXPECT_EQ(r.header("x-ver-os"), app::pretty_name_from(support::read_file("/etc/os-release")));
    EXPECT_EQ(r.header("x-device-model"), engine::run_stdout("hostname", {}).value_or("Linux PC"));
    EXPECT_EQ(r.header("User-Agent"), "v2rayNG/1.10.7");
    EXPECT_EQ(r.header("Accept"), "text/plain");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(r.body.empty());
    // Every name goes out in lower case.
    std::vector<std::string> sent;
    for (const auto& h : r.headers) sent.push_back(h.first);
    for (const char* name : {"user-agent", "accept", "accept-encoding", "x-hwid", "x-device-os", "x-ver-os", "x-device-model"})
        EXPECT_THAT(sent, ::testing::Contains(name));
}

TEST_F(Subscription, AnEmptyDeviceIdIsStillSent) {
    support::RawPeer peer([](support::RawConnection& c) {
        if (!c.read_request().empty()) c.send(support::RawPeer::reply(200, ""));
    });
    EXPECT_EQ(app::load_subscription(state, peer.url("/sub"), "").error(), kEmptySubscriptionText);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_THAT(peer.requests()[0], ::testing::HasSubstr("\r\nx-hwid:\r\n"));
}

TEST_F(Subscription, ModelIsLinuxPcWithoutHostname) {
    support::DesktopSandbox desk;
    desk.restrict_path({});
    EXPECT_EQ(app::device_model(), "Linux PC");
    desk.add_script("hostname", "echo '  \t'");
    EXPECT_EQ(app::device_model(), "Linux PC");
    desk.add_script("hostname", "echo ' box-7 '");
    EXPECT_EQ(app::device_model(), "box-7");
    desk.add_script("hostname", "echo box; exit 1");
    serve(200, kPair);
    ASSERT_TRUE(load().ok());
    EXPECT_EQ(server.requests().back().header("x-device-model"), "Linux PC");
}

TEST_F(Subscription, ControlCharactersInTheDeviceIdFailAsNoConnection) {
    serve(200, kPair);
    auto r = load("a\nb");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), app::kNoConnectionText);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Subscription, AFailedLoadKeepsTheListOfTheLastGoodOne) {
    serve(200, kPair);
    ASSERT_TRUE(load().ok());
    std::vector<engine::ServerEntry> before;
    {
        std::lock_guard lock(state.servers_mutex);
        before = state.servers;
    }
    for (auto [s, b] : {std::pair{404, kPair}, {200, std::string("nonsense")}, {204, std::string()}}) {
        serve(s, b);
        EXPECT_FALSE(load().ok());
    }
    EXPECT_FALSE(app::load_subscription(state, "http://127.0.0.1:1/", "").ok());
    std::lock_guard lock(state.servers_mutex);
    EXPECT_EQ(state.servers, before);
}

TEST(LenientBase64, DecodesAsTheSubscriptionsWriteIt) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"YWJjZA", "abcd"},
        {"YWJjZ", "abc"},  // six spare bits
        {"YW\tJj\r\nZA= =\f", "abcd"},
        {"YQ==YQ==", std::string("a\x06\x10", 3)},
        {"-_-_", "\xFB\xFF\xBF"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"YW\x0bJj", std::nullopt},
        {"YW*j", std::nullopt},
        {"YWJj\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(std::string(c.text)).dump());
        EXPECT_EQ(app::lenient_base64(c.text), c.bytes);
    }
}

TEST(OsPrettyName, TakesTheFirstExactPrettyNameLine) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::string name;
    } cases[] = {
        {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"single quotes kept", "PRETTY_NAME='Arch Linux'\n", "'Arch Linux'"},
        {"empty value", "PRETTY_NAME=\n", ""},
        {"only quotes", "PRETTY_NAME=\"\"\"\n", ""},
        {"uneven quotes, no unescaping", "PRETTY_NAME=\"\"A \\\"b\\\" c\"\r\n", "A \\\"b\\\" c"},
        {"first line wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\n", "One"},
        {"carriage return before the line feed", "PRETTY_NAME=\"Fedora\"\r\nX=1", "Fedora"},
        {"carriage return at the very end stays", "PRETTY_NAME=Fedora\r", "Fedora\r"},
        {"last line without a line feed", "A=1\nPRETTY_NAME=Mint", "Mint"},
        {"only NAME lines", "NAME=Debian\nVERSION=12\n", "Linux"},
        {"indented", " PRETTY_NAME=\"Debian\"\n", "Linux"},
        {"lower case", "pretty_name=\"Debian\"\n", "Linux"},
        {"not UTF-8", std::string("PRETTY_NAME=\xff\n"), "Linux"},
        {"unreadable", std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::pretty_name_from(c.file), c.name);
    }
    // The program's own reading is this machine's file through the same rules.
    std::error_code ec;
    std::optional<std::string> file;
    if (std::filesystem::exists("/etc/os-release", ec)) file = support::read_file("/etc/os-release");
    EXPECT_EQ(app::os_pretty_name(), app::pretty_name_from(file));
}

// A proxy's refusal is no answer of the subscription server, and a body that decodes past
// the bridge's limit is refused before it fills the memory; the list stays as it was.
TEST_F(Subscription, AProxysRefusalOrAGzipBombIsNoSubscription) {
    serve(200, kPair);
    ASSERT_TRUE(load().ok());
    support::RawPeer refusing([](support::RawConnection& c) {
        if (c.read_request().starts_with("CONNECT "))
            c.send("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
    });
    support::RawPeer bomb([](support::RawConnection& c) {
        if (!c.read_request().empty())
            c.send(support::RawPeer::reply(200, support::gzip_zeros(std::size_t{1} << 30), {"content-encoding: gzip"}));
    });
    {
        support::EnvVar proxy("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(refusing.port())).c_str());
        auto refused = app::load_subscription(state, "https://127.0.0.1:9/sub", "hw-1");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), app::kNoConnectionText);
        EXPECT_EQ(refusing.requests().size(), 1u);
    }
    auto exploded = app::load_subscription(state, bomb.url("/sub"), "hw-1");
    ASSERT_FALSE(exploded.ok());
    EXPECT_EQ(exploded.error(), app::kReplyTooLargeText);
    EXPECT_EQ(names(), (std::vector<std::string>{"Альфа", "Бета"}));
}

}  // namespace
