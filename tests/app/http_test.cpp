// http_fetch and the request reader against real peers on 127.0.0.1: cpp-httplib servers for
// ordinary replies, a scripted raw peer for what they cannot play.
#include <cstdlib>
#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/http.hpp"
#include "shell/command_args.hpp"
#include "support/env_var.hpp"
#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/raw_peer.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

namespace {

using app::HttpReply;
using app::kNoConnectionText;
using app::kUnknownMethodText;
using app::Request;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Request get(std::string url, std::unordered_map<std::string, std::string> headers = {}) {
    return Request{"GET", std::move(url), std::move(headers), std::nullopt};
}

// Expects a reply, gives it.
HttpReply fetch(Request r) {
    auto reply = app::http_fetch(std::move(r));
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply.value() : HttpReply{};
}

std::string failure_of(Request r) {
    auto reply = app::http_fetch(std::move(r));
    return reply.ok() ? "status " + std::to_string(reply.value().status) : reply.error();
}

// A raw peer that answers every request with 200 and the request's own head and body, as
// they arrived on the wire.
support::RawPeer echo_peer() {
    return support::RawPeer([](support::RawConnection& c) {
        std::string req = c.read_request();
        if (!req.empty()) c.send(support::RawPeer::reply(200, req));
    });
}

using support::gzip;
using support::EnvVar;

// No proxy from the test runner's environment may step between the test and its peers.
class Http : public ::testing::Test {
    support::NoProxyEnv no_proxy_;
};

// ----- the record reader -----

TEST(ReadRequest, TakesTheObjectAndTheArrayForms) {
    Request full = app::read_request(
        "http", json::parse(R"({"request":{"method":"post","url":"http://a/","headers":{"X-A":"1"},"body":"b","extra":1}})"));
    EXPECT_EQ(full.method, "post");
    EXPECT_EQ(full.url, "http://a/");
    EXPECT_EQ(full.headers.at("X-A"), "1");
    EXPECT_EQ(full.body, "b");

    Request bare = app::read_request("http", json::parse(R"({"request":{"method":"GET","url":"u","body":null}})"));
    EXPECT_TRUE(bare.headers.empty());
    EXPECT_FALSE(bare.body.has_value());

    Request two = app::read_request("http", json::parse(R"({"request":["GET","u"]})"));
    EXPECT_EQ(two.url, "u");
    EXPECT_TRUE(two.headers.empty());
    Request four = app::read_request("http", json::parse(R"({"request":["PUT","u",{"k":"v"},""]})"));
    EXPECT_EQ(four.headers.at("k"), "v");
    EXPECT_EQ(four.body, "");
}

TEST(ReadRequest, RefusesRecordsItCannotRead) {
    const std::string lead = "invalid args `request` for command `http`: ";
    struct Case {
        const char* args;
        std::string error;
    } cases[] = {
        {R"({})", "command http missing required key request"},
        {R"({"request":"GET"})", lead + "expected an object or an array, found a string"},
        {R"({"request":{}})", lead + "missing field `method`"},
        {R"({"request":{"url":"u"}})", lead + "missing field `method`"},
        {R"({"request":{"method":"GET"}})", lead + "missing field `url`"},
        {R"({"request":{"method":5,"url":"u"}})", lead + "field `method`: expected a string, found an integer"},
        {R"({"request":{"method":"GET","url":"u","headers":null}})",
         lead + "field `headers`: expected an object of strings, found null"},
        {R"({"request":{"method":"GET","url":"u","headers":{"a":1}}})",
         lead + "field `headers`: expected an object of strings, found an integer"},
        {R"({"request":{"method":"GET","url":"u","body":{}}})", lead + "field `body`: expected a string or null, found an object"},
        {R"({"request":["GET"]})", lead + "invalid length 1, expected an array of 2 to 4 elements"},
        {R"({"request":["GET","u",{},null,5]})", lead + "invalid length 5, expected an array of 2 to 4 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        try {
            app::read_request("http", json::parse(c.args));
            ADD_FAILURE() << "accepted";
        } catch (const shell::ArgumentError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Method, IsUppercasedAndMustBeAToken) {
    struct Case {
        const char* given;
        std::optional<std::string> sent;
    } cases[] = {
        {"get", "GET"}, {"Patch", "PATCH"}, {"PROPFIND", "PROPFIND"}, {"m-search", "M-SEARCH"},
        {"x!#$%&'*+.^_`|~9", "X!#$%&'*+.^_`|~9"},
        {"\u0131tem", "ITEM"},  // dotless i uppercases to I
        {"\uFB01nd", "FIND"},   // the ligature fi becomes two letters
        {"", std::nullopt}, {"GET ", std::nullopt}, {"GE T", std::nullopt}, {"ПОСТ", std::nullopt},
        {"GET\r\n", std::nullopt}, {"(GET)", std::nullopt}, {"GE\"T", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(app::normalize_method(c.given), c.sent);
    }
}

TEST(HeaderValue, AllowsTabAndHighBytesButNoOtherControls) {
    EXPECT_TRUE(app::is_header_value("a\tb \x80\xff"));
    EXPECT_TRUE(app::is_header_value(""));
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "\x01", "\x1f"})
        EXPECT_FALSE(app::is_header_value(bad)) << json(bad).dump();
}

// ----- the wire -----

TEST_F(Http, SendsTheMethodUppercasedAndUnknownTokensUnchanged) {
    auto peer = echo_peer();
    for (auto [given, sent] : {std::pair{"get", "GET /m HTTP/1.1\r\n"}, {"Patch", "PATCH /m HTTP/1.1\r\n"},
                               {"PROPFIND", "PROPFIND /m HTTP/1.1\r\n"}, {"delete", "DELETE /m HTTP/1.1\r\n"}}) {
        HttpReply r = fetch({given, peer.url("/m"), {}, std::nullopt});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.starts_with(sent)) << r.body;
    }
}

TEST_F(Http, RefusesBadMethodsAddressesAndHeadersBeforeAnythingIsSent) {
    auto peer = echo_peer();
    struct Case {
        const char* what;
        Request request;
        const char* text;
    } cases[] = {
        {"empty method", {"", peer.url("/"), {}, {}}, kUnknownMethodText},
        {"trailing blank", {"GET ", peer.url("/"), {}, {}}, kUnknownMethodText},
        {"blank inside", {"GE T", peer.url("/"), {}, {}}, kUnknownMethodText},
        {"method before address", {"G T", "not a url", {}, {}}, kUnknownMethodText},
        {"ftp", get("ftp://127.0.0.1:" + std::to_string(peer.port()) + "/"), kNoConnectionText},
        {"not an address", get("not a url"), kNoConnectionText},
        {"no scheme", get("127.0.0.1:" + std::to_string(peer.port()) + "/"), kNoConnectionText},
        {"bare word", get("localhost"), kNoConnectionText},
        {"empty address", get(""), kNoConnectionText},
        {"line feed in a value", get(peer.url("/"), {{"x-a", "1\nx-injected: 2"}}), kNoConnectionText},
        {"carriage return in a value", get(peer.url("/"), {{"x-a", "1\r"}}), kNoConnectionText},
        {"blank in a name", get(peer.url("/"), {{"x a", "1"}}), kNoConnectionText},
        {"colon in a name", get(peer.url("/"), {{"x:a", "1"}}), kNoConnectionText},
        {"empty name", get(peer.url("/"), {{"", "1"}}), kNoConnectionText},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_of(c.request), c.text);
    }
    EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(Http, HeaderNamesGoOutInLowerCaseWithTheDefaultsOnlyWhereThePageGaveNone) {
    auto peer = echo_peer();
    std::string plain = fetch(get(peer.url("/h"))).body;
    EXPECT_THAT(plain, HasSubstr("\r\naccept: */*\r\n"));
    EXPECT_THAT(plain, HasSubstr("\r\naccept-encoding: gzip\r\n"));
    EXPECT_THAT(plain, Not(HasSubstr("ser-agent")));
    EXPECT_THAT(plain, Not(HasSubstr("ookie")));
    EXPECT_THAT(plain, Not(HasSubstr("ontent-length")));
    EXPECT_THAT(plain, Not(HasSubstr("ontent-type")));

    std::string own = fetch(get(peer.url("/h"), {{"X-Token", "Abc"}, {"Accept", "text/html"},
                                                 {"Accept-Encoding", "identity"}, {"X-Empty", ""},
                                                 {"X-High", "\tcaf\xc3\xa9"}})).body;
    EXPECT_THAT(own, HasSubstr("\r\nx-token: Abc\r\n"));
    EXPECT_THAT(own, HasSubstr("\r\naccept: text/html\r\n"));
    EXPECT_THAT(own, HasSubstr("\r\naccept-encoding: identity\r\n"));
    EXPECT_THAT(own, HasSubstr("\r\nx-empty:"));
    EXPECT_THAT(own, HasSubstr("\r\nx-high: \tcaf\xc3\xa9\r\n"));
    EXPECT_THAT(own, Not(HasSubstr("*/*")));
    EXPECT_THAT(own, Not(HasSubstr("gzip")));
    EXPECT_THAT(own, Not(HasSubstr("X-Token")));

    // Two names that differ only in letter case are two lines.
    std::string twice = fetch(get(peer.url("/h"), {{"X-Dup", "1"}, {"x-dup", "2"}})).body;
    EXPECT_THAT(twice, HasSubstr("\r\nx-dup: 1\r\n"));
    EXPECT_THAT(twice, HasSubstr("\r\nx-dup: 2\r\n"));
}

TEST_F(Http, SendsTheBodyAsGivenWithItsLengthAndNoContentType) {
    auto peer = echo_peer();
    std::string posted = fetch({"post", peer.url("/b"), {}, std::string("{\"a\":\"б\"}")}).body;
    EXPECT_TRUE(posted.starts_with("POST /b HTTP/1.1\r\n")) << posted;
    EXPECT_THAT(posted, HasSubstr("\r\nContent-Length: 10\r\n"));
    EXPECT_TRUE(posted.ends_with("\r\n\r\n{\"a\":\"б\"}"));
    EXPECT_THAT(posted, Not(HasSubstr("ontent-Type")));
    EXPECT_THAT(posted, Not(HasSubstr("xpect")));

    std::string empty = fetch({"PUT", peer.url("/b"), {}, std::string()}).body;
    EXPECT_TRUE(empty.starts_with("PUT /b HTTP/1.1\r\n")) << empty;
    EXPECT_THAT(empty, HasSubstr("\r\nContent-Length: 0\r\n"));

    std::string none = fetch({"POST", peer.url("/b"), {}, std::nullopt}).body;
    EXPECT_TRUE(none.starts_with("POST /b HTTP/1.1\r\n")) << none;
    EXPECT_THAT(none, Not(HasSubstr("ontent-Length")));

    std::string typed = fetch({"POST", peer.url("/b"), {{"Content-Type", "application/json"}}, std::string("{}")}).body;
    EXPECT_THAT(typed, HasSubstr("\r\ncontent-type: application/json\r\n"));

    // A large body goes out whole, without waiting for a 100-continue.
    std::string big(3 << 20, 'x');
    HttpReply large = fetch({"POST", peer.url("/b"), {}, big});
    EXPECT_TRUE(large.body.ends_with("\r\n\r\n" + big));
}

TEST_F(Http, UserInfoBecomesBasicAuthorization) {
    auto peer = echo_peer();
    std::string url = "http://al%40ice:s%3Ae@127.0.0.1:" + std::to_string(peer.port()) + "/auth";
    std::string seen = fetch(get(url)).body;
    EXPECT_TRUE(seen.starts_with("GET /auth HTTP/1.1\r\n")) << seen;
    // "al@ice:s:e"
    EXPECT_THAT(seen, HasSubstr("\r\nauthorization: Basic YWxAaWNlOnM6ZQ==\r\n"));
    EXPECT_THAT(seen, Not(HasSubstr("al%40ice")));
}

TEST_F(Http, EveryStatusIsAReplyWithItsBodyAsText) {
    support::HttpServer server;
    server.get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html><body>нет</body></html>", "text/html");
    });
    server.get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    server.get("/binary", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("a\xff" "b\xc3(", 5), "application/octet-stream");
    });
    server.get("/nothing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();

    HttpReply missing = fetch(get(server.url("/missing")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "<html><body>нет</body></html>");
    HttpReply broken = fetch(get(server.url("/broken")));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "oops");
    EXPECT_EQ(fetch(get(server.url("/binary"))).body, "a\uFFFDb\uFFFD(");
    // For a reader that makes the text itself (the page's bridge), the bytes as they came.
    auto bytes = app::http_fetch(get(server.url("/binary")), app::BodyAs::bytes);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.value().body, std::string("a\xff" "b\xc3(", 5));
    HttpReply nothing = fetch(get(server.url("/nothing")));
    EXPECT_EQ(nothing.status, 204);
    EXPECT_EQ(nothing.body, "");
    EXPECT_EQ(fetch({"HEAD", server.url("/broken"), {}, std::nullopt}).status, 500);
    shell::CommandResult result = app::http_reply_result(broken);
    EXPECT_EQ(result.text, R"({"status":500,"body":null})");
    ASSERT_TRUE(result.aside);
    EXPECT_EQ(result.aside->text, "oops");
}

TEST_F(Http, GzipIsDecodedAndBrokenGzipCostsOnlyTheBody) {
    const std::string text = std::string(5000, 'a') + "конец";
    support::RawPeer peer([&](support::RawConnection& c) {
        std::string req = c.read_request();
        if (req.starts_with("GET /good"))
            c.send(support::RawPeer::reply(200, gzip(text), {"content-encoding: gzip"}));
        else
            c.send(support::RawPeer::reply(201, "\x1f\x8b not gzip at all", {"content-encoding: gzip"}));
    });
    EXPECT_EQ(fetch(get(peer.url("/good"))).body, text);
    HttpReply bad = fetch(get(peer.url("/bad")));
    EXPECT_EQ(bad.status, 201);
    EXPECT_EQ(bad.body, "");
}

TEST_F(Http, FollowsTenRedirectsAndRefusesTheEleventh) {
    support::HttpServer server;
    server.get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        int left = std::stoi(req.matches[1]);
        if (left == 0) return res.set_content("arrived", "text/plain");
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(left - 1));
    });
    server.get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/loop");
    });
    server.get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "ftp://127.0.0.1/x");
    });
    server.start();

    HttpReply ten = fetch(get(server.url("/hop/10")));
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body, "arrived");
    EXPECT_EQ(server.requests().size(), 11u);
    EXPECT_EQ(failure_of(get(server.url("/hop/11"))), kNoConnectionText);
    EXPECT_EQ(failure_of(get(server.url("/loop"))), kNoConnectionText);
    EXPECT_EQ(failure_of(get(server.url("/to-ftp"))), kNoConnectionText);
}

TEST_F(Http, RefusedConnectionsAndBrokenRepliesFailWithTheConnectionText) {
    support::RawPeer garbage([](support::RawConnection& c) {
        if (!c.read_request().empty()) c.send("this is not http\r\n\r\n");
    });
    support::RawPeer hangup([](support::RawConnection& c) { c.read_request(); });
    std::uint16_t closed_port;
    { support::RawPeer gone([](support::RawConnection&) {}); closed_port = gone.port(); }

    EXPECT_EQ(failure_of(get(garbage.url("/"))), kNoConnectionText);
    EXPECT_EQ(failure_of(get(hangup.url("/"))), kNoConnectionText);
    EXPECT_EQ(failure_of(get("http://127.0.0.1:" + std::to_string(closed_port) + "/")), kNoConnectionText);
}

TEST_F(Http, UpperCaseHttpProxyCarriesThePlainRequest) {
    auto proxy = echo_peer();
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    EnvVar upper("HTTP_PROXY", proxy_url.c_str());
    // The proxy answers itself; the address behind it is never contacted.
    HttpReply r = fetch(get("http://127.0.0.1:9/via-proxy"));
    EXPECT_TRUE(r.body.starts_with("GET http://127.0.0.1:9/via-proxy HTTP/1.1\r\n")) << r.body;
    {
        EnvVar bypass("NO_PROXY", "127.0.0.1");
        EXPECT_EQ(failure_of(get("http://127.0.0.1:9/direct")), kNoConnectionText);
    }
    // The lower-case form goes first when both are set.
    auto other = echo_peer();
    const std::string other_url = "http://127.0.0.1:" + std::to_string(other.port());
    EnvVar lower("http_proxy", other_url.c_str());
    fetch(get("http://127.0.0.1:9/lower"));
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(Http, TwoCallsAtOnceDoNotWaitForEachOther) {
    // The slow answer waits until the fast call is over: the fast one finishing first is the
    // order that proves it, however slow the machine.
    std::promise<void> fast_done;
    std::shared_future<void> released = fast_done.get_future().share();
    support::HttpServer server;
    server.get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(support::scaled(60s));
        res.set_content("slow", "text/plain");
    });
    server.get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
    server.start();
    auto slow = std::async(std::launch::async, [&] { return fetch(get(server.url("/slow"))); });
    ASSERT_TRUE(server.wait_for_requests(1, static_cast<int>(support::scaled(10s).count())));
    EXPECT_EQ(fetch(get(server.url("/fast"))).body, "fast");
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow call ended before the fast one";
    fast_done.set_value();
    EXPECT_EQ(slow.get().body, "slow");
}

TEST_F(Http, HttpsIsVerifiedAgainstTheSystemStore) {
    if (auto why = support::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    support::TestCa ca;
    auto handler = [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); };
    support::HttpServer trusted(ca.server_files());
    trusted.get("/s", handler);
    trusted.start();
    support::HttpServer wrong_name(ca.issue({"localhost"}));
    wrong_name.get("/s", handler);
    wrong_name.start();
    support::TestCa other;
    support::HttpServer stranger(other.server_files());
    stranger.get("/s", handler);
    stranger.start();

    EXPECT_EQ(failure_of(get(trusted.url("/s"))), kNoConnectionText);  // not trusted yet
    support::TrustedCa trust(ca);
    EXPECT_EQ(fetch(get(trusted.url("/s"))).body, "secure");
    EXPECT_EQ(fetch(get("https://localhost:" + std::to_string(trusted.port()) + "/s")).body, "secure");
    EXPECT_EQ(failure_of(get(wrong_name.url("/s"))), kNoConnectionText);  // 127.0.0.1 is not on it
    EXPECT_EQ(failure_of(get(stranger.url("/s"))), kNoConnectionText);
}

TEST_F(Http, LargeBodiesArriveWhole) {
    std::string big(24 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    support::HttpServer server;
    server.get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    server.start();
    EXPECT_EQ(fetch(get(server.url("/big"))).body, big);
}

// ----- slow: the 30-second limit -----

// What is left of the limit reaches libcurl in whole milliseconds, cut down, and libcurl reads
// a clock of its own: the call may end a fraction of a millisecond before the test's clock
// reads thirty seconds.
constexpr auto kThirtySeconds = 30s - 20ms;

TEST_F(Http, SlowServerThatNeverAnswersFailsAfterThirtySeconds) {
    std::chrono::milliseconds open_for{};
    support::RawPeer silent([&](support::RawConnection& c) {
        c.read_request();
        c.wait_closed(60s, &open_for);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(get(silent.url("/never"))), kNoConnectionText);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kThirtySeconds) << "the limit is thirty seconds";
    EXPECT_LT(took, support::scaled(90s)) << "a watchdog only";
}

TEST_F(Http, SlowBodyTricklingPastThirtySecondsGivesTheStatusAndNoBody) {
    support::RawPeer trickle([](support::RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 203 X\r\ncontent-length: 100\r\n\r\n");
        for (int i = 0; i < 50 && c.send("x"); ++i)
            if (!c.pause(1s)) return;
    });
    auto start = std::chrono::steady_clock::now();
    HttpReply r = fetch(get(trickle.url("/trickle")));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 203);
    EXPECT_EQ(r.body, "");
    EXPECT_GE(took, kThirtySeconds) << "the limit is thirty seconds";
    EXPECT_LT(took, support::scaled(90s)) << "a watchdog only";
}


// ----- the peers of the cases below -----

// The port of a CONNECT request's target ("CONNECT 127.0.0.1:PORT HTTP/1.1").
std::uint16_t connect_port(const std::string& request) {
    std::size_t colon = request.find(':');
    return static_cast<std::uint16_t>(std::stoi(request.substr(colon + 1)));
}

// A proxy on loopback. A CONNECT is answered with `tunnel_answer`, and when that is a 200
// the tunnel is relayed to the port it names; a plain request is answered by `plain`, or with
// 200 and its own request line.
support::RawPeer proxy_peer(std::string tunnel_answer = "HTTP/1.1 200 Connection established\r\n\r\n",
                            std::function<std::string(const std::string&)> plain = {}) {
    return support::RawPeer([tunnel_answer, plain](support::RawConnection& c) {
        std::string req = c.read_request();
        if (req.empty()) return;
        if (req.starts_with("CONNECT ")) {
            c.send(tunnel_answer);
            if (tunnel_answer.starts_with("HTTP/1.1 200")) c.relay_to(connect_port(req));
            return;
        }
        c.send(plain ? plain(req) : support::RawPeer::reply(200, "proxied " + req.substr(0, req.find("\r\n"))));
    });
}

// An HTTPS server of a test authority that answers /s with "secure".
struct SecureServer {
    explicit SecureServer(support::TestCa& ca) : server(ca.server_files()) {
        server.get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        server.start();
    }
    support::HttpServer server;
};

// ----- the trusted authorities -----

TEST_F(Http, HttpsTrustsTheAuthorityThatSslCertFileNamesAndLeavesTheEnvironmentAlone) {
    support::TestCa ca, other;
    SecureServer trusted(ca), stranger(other);
    EnvVar file("SSL_CERT_FILE", ca.certificate().c_str());
    EnvVar dir("SSL_CERT_DIR", nullptr);
    EXPECT_EQ(fetch(get(trusted.server.url("/s"))).body, "secure");
    EXPECT_EQ(failure_of(get(stranger.server.url("/s"))), kNoConnectionText);
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), ca.certificate().c_str());
    EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
}

// ----- through a tunnelling proxy only the server's reply counts -----

TEST_F(Http, ARefusedTunnelOrAFailedHandshakeBehindAProxyIsAConnectionFailure) {
    support::TestCa ca, other;
    SecureServer trusted(ca), stranger(other);
    EnvVar file("SSL_CERT_FILE", ca.certificate().c_str());
    struct Case {
        const char* what;
        std::string tunnel_answer;
        const SecureServer& server;
        std::optional<std::string> body;  // nothing: the connection text
    } cases[] = {
        {"tunnel refused", "HTTP/1.1 403 Forbidden\r\ncontent-length: 6\r\n\r\ndenied", trusted, std::nullopt},
        {"tunnel refused without a body", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", trusted, std::nullopt},
        {"tunnel to a server of another authority", "HTTP/1.1 200 Connection established\r\n\r\n", stranger,
         std::nullopt},
        {"tunnel accepted, then closed", "HTTP/1.1 200 Connection established\r\nx-a: 1\r\n\r\n", trusted,
         std::nullopt},
        {"tunnel to the trusted server", "HTTP/1.1 200 Connection established\r\n\r\n", trusted, "secure"},
    };
    for (const char* variable : {"HTTPS_PROXY", "ALL_PROXY"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(variable) + ": " + c.what);
            bool closes = std::string_view(c.what).ends_with("closed");
            auto proxy = closes ? support::RawPeer([&](support::RawConnection& conn) {
                                      if (!conn.read_request().empty()) conn.send(c.tunnel_answer);
                                  })
                                : proxy_peer(c.tunnel_answer);
            EnvVar via(variable, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
            if (c.body) {
                HttpReply r = fetch(get(c.server.server.url("/s")));
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, *c.body);
            } else {
                EXPECT_EQ(failure_of(get(c.server.server.url("/s"))), kNoConnectionText);
            }
            ASSERT_EQ(proxy.requests().size(), 1u);
            EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(c.server.server.port())));
        }
    }
}

// ----- bounds on the reply -----

TEST_F(Http, ABodyPastTheLimitFailsWithItsTextPlainOrDecoded) {
    const std::string at_limit(app::kMaxReplyBody, 'a');
    support::RawPeer peer([&](support::RawConnection& c) {
        std::string req = c.read_request();
        if (req.starts_with("GET /at-limit ")) {
            c.send(support::RawPeer::reply(200, at_limit));
        } else if (req.starts_with("GET /past-limit ")) {
            c.send(support::RawPeer::reply(200, at_limit + "b"));
        } else if (req.starts_with("GET /endless ")) {
            c.send("HTTP/1.1 200 OK\r\n\r\n");  // a body until the connection closes
            const std::string piece(1 << 20, 'x');
            while (c.send(piece)) {}
        } else if (req.starts_with("GET /gzip-past-limit ")) {
            c.send(support::RawPeer::reply(200, support::gzip_zeros(app::kMaxReplyBody + 1), {"content-encoding: gzip"}));
        } else if (req.starts_with("GET /gzip-bomb ")) {
            c.send(support::RawPeer::reply(200, support::gzip_zeros(std::size_t{1} << 30), {"content-encoding: gzip"}));
        } else if (req.starts_with("GET /gzip-at-limit ")) {
            c.send(support::RawPeer::reply(200, support::gzip_zeros(app::kMaxReplyBody), {"content-encoding: gzip"}));
        }
    });
    HttpReply whole = fetch(get(peer.url("/at-limit")));
    EXPECT_EQ(whole.body.size(), app::kMaxReplyBody);
    EXPECT_EQ(fetch(get(peer.url("/gzip-at-limit"))).body.size(), app::kMaxReplyBody);
    for (const char* path : {"/past-limit", "/endless", "/gzip-past-limit", "/gzip-bomb"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure_of(get(peer.url(path))), app::kReplyTooLargeText);
    }
}

// ----- the length of the body is the client's -----

TEST_F(Http, ThePagesContentLengthAndTransferEncodingAreNotSent) {
    // Answers each request on the connection as the peer read it, until the client closes.
    support::RawPeer peer([](support::RawConnection& c) {
        for (std::string req = c.read_request(); !req.empty(); req = c.read_request())
            if (!c.send(support::RawPeer::reply(200, req))) return;
    });
    const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(smuggled.size(), 48u);
    struct Case {
        const char* method;
        std::unordered_map<std::string, std::string> headers;
        std::optional<std::string> body;
    } cases[] = {
        {"POST", {{"Content-Length", "0"}}, smuggled},
        {"POST", {{"content-length", "5"}}, "abc"},
        {"PUT", {{"CONTENT-LENGTH", "1"}, {"x-a", "1"}}, "abc"},
        {"POST", {{"Transfer-Encoding", "chunked"}}, smuggled},
        {"POST", {{"transfer-encoding", "gzip, chunked"}, {"content-length", "3"}}, "abcdef"},
        {"GET", {{"Content-Length", "5"}}, std::nullopt},
        {"GET", {{"tRaNsFeR-eNcOdInG", "chunked"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.headers.begin()->first + ": " + c.headers.begin()->second);
        std::string seen = fetch({c.method, peer.url("/len"), c.headers, c.body}).body;
        std::string lower = seen;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_THAT(lower, Not(HasSubstr("transfer-encoding")));
        if (c.body) {
            EXPECT_THAT(seen, HasSubstr("\r\nContent-Length: " + std::to_string(c.body->size()) + "\r\n"));
            EXPECT_EQ(lower.find("content-length"), lower.rfind("content-length")) << "two lengths: " << seen;
            EXPECT_TRUE(seen.ends_with("\r\n\r\n" + *c.body)) << seen;
        } else {
            EXPECT_THAT(lower, Not(HasSubstr("content-length")));
        }
        if (c.headers.contains("x-a")) {
            EXPECT_THAT(seen, HasSubstr("\r\nx-a: 1\r\n"));
        }
    }
}

// ----- a reply head that is cut off or cannot be read -----

TEST_F(Http, ACutOrUnreadableReplyHeadIsAConnectionFailure) {
    const std::vector<std::string> replies = {
        "HTTP/1.1 200 OK\r\nContent-Le",
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK",
        "HTTP/1.1 20",
        "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n",
        "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-le",
        "HTTP/1.1 301 Moved\r\nlocation: /elsewhere\r\n",
        "HTTP/1.1 abc OK\r\ncontent-length: 2\r\n\r\nok",
        "HTTP/1.1 2000 OK\r\ncontent-length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\nok",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(json(reply).dump());
        support::RawPeer peer([&](support::RawConnection& c) {
            if (!c.read_request().empty()) c.send(reply);
        });
        EXPECT_EQ(failure_of(get(peer.url("/cut"))), kNoConnectionText);
    }
}

// ----- each hop of a redirect takes its own scheme's proxy -----

TEST_F(Http, EachHopOfARedirectGoesThroughTheProxyOfItsOwnScheme) {
    support::TestCa ca;
    EnvVar file("SSL_CERT_FILE", ca.certificate().c_str());
    support::HttpServer secure(ca.server_files());
    secure.get("/end", [](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
    secure.get("/to-plain", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:9/plain");
    });
    secure.start();
    // Port 9 is never reached: the plain proxy answers for it.
    auto plain_proxy = proxy_peer("HTTP/1.1 200 Connection established\r\n\r\n", [&](const std::string& req) {
        if (req.starts_with("GET http://127.0.0.1:9/start "))
            return support::RawPeer::reply(302, "", {"location: " + secure.url("/end")});
        return support::RawPeer::reply(200, "proxied " + req.substr(0, req.find("\r\n")));
    });
    auto tls_proxy = proxy_peer();
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_proxy.port());
    const std::string tls_url = "http://127.0.0.1:" + std::to_string(tls_proxy.port());
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " ";
    EnvVar http_proxy("HTTP_PROXY", plain_url.c_str());
    EnvVar https_proxy("HTTPS_PROXY", tls_url.c_str());

    EXPECT_EQ(fetch(get("http://127.0.0.1:9/start")).body, "end");
    ASSERT_EQ(plain_proxy.requests().size(), 1u);
    EXPECT_TRUE(plain_proxy.requests()[0].starts_with("GET http://127.0.0.1:9/start ")) << plain_proxy.requests()[0];
    ASSERT_EQ(tls_proxy.requests().size(), 1u);
    EXPECT_TRUE(tls_proxy.requests()[0].starts_with(tunnel)) << tls_proxy.requests()[0];

    EXPECT_EQ(fetch(get(secure.url("/to-plain"))).body, "proxied GET http://127.0.0.1:9/plain HTTP/1.1");
    ASSERT_EQ(tls_proxy.requests().size(), 2u);
    EXPECT_TRUE(tls_proxy.requests()[1].starts_with(tunnel)) << tls_proxy.requests()[1];
    ASSERT_EQ(plain_proxy.requests().size(), 2u);
    EXPECT_TRUE(plain_proxy.requests()[1].starts_with("GET http://127.0.0.1:9/plain ")) << plain_proxy.requests()[1];
}

// ----- the reply's text -----

TEST(HttpReplyResult, HoldsTheStatusInItsTextAndTheBodyAsideAsItCame) {
    std::string body = "plain \"quoted\" back\\slash тест \u2028 \x7f";
    for (int c = 0; c < 0x20; ++c) body += static_cast<char>(c);
    for (const std::string& b : {body, std::string()}) {
        shell::CommandResult result = app::http_reply_result(HttpReply{404, b});
        EXPECT_TRUE(result.ok);
        // The body's place in the text keeps the keys in their order.
        EXPECT_EQ(result.text, R"({"status":404,"body":null})");
        ASSERT_TRUE(result.aside);
        EXPECT_EQ(result.aside->key, "body");
        EXPECT_EQ(result.aside->text, b);
    }
}

// ----- what a redirect keeps -----

// "GET /r/302?to=URL" answers 302 with that location; every other request is echoed.
support::RawPeer redirecting_echo() {
    return support::RawPeer([](support::RawConnection& c) {
        std::string req = c.read_request();
        if (req.empty()) return;
        std::string line = req.substr(0, req.find("\r\n"));
        std::size_t r = line.find(" /r/");
        if (r == std::string::npos) return (void)c.send(support::RawPeer::reply(200, req));
        int status = std::stoi(line.substr(r + 4, 3));
        std::string to = line.substr(line.find("?to=") + 4);
        to = to.substr(0, to.find(' '));
        c.send(support::RawPeer::reply(status, "", {"location: " + to}));
    });
}

TEST_F(Http, ARedirectChangesTheMethodAsBrowsersDoAndKeepsCredentialsToTheirOrigin) {
    auto first = redirecting_echo();
    auto other = redirecting_echo();
    struct Case {
        const char* method;
        int status;
        const char* sent;  // the request line's method after the redirect
        bool body;
    } cases[] = {
        {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
        {"PUT", 303, "GET", false},  {"PUT", 302, "PUT", true},   {"POST", 307, "POST", true},
        {"PATCH", 308, "PATCH", true}, {"HEAD", 303, "HEAD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        std::string url = first.url("/r/" + std::to_string(c.status) + "?to=/echo");
        const bool head = std::string(c.method) == "HEAD";
        HttpReply r = fetch({c.method, url, {}, head ? std::nullopt : std::optional<std::string>("the body")});
        if (head) {
            EXPECT_EQ(r.status, 200);
            continue;
        }
        EXPECT_TRUE(r.body.starts_with(std::string(c.sent) + " /echo HTTP/1.1\r\n")) << r.body;
        EXPECT_EQ(r.body.ends_with("\r\n\r\nthe body"), c.body) << r.body;
    }

    const std::unordered_map<std::string, std::string> secrets = {
        {"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Token", "kept"}};
    std::string same = fetch(get(first.url("/r/302?to=/echo"), secrets)).body;
    EXPECT_THAT(same, HasSubstr("\r\nauthorization: Bearer t\r\n"));
    EXPECT_THAT(same, HasSubstr("\r\ncookie: s=1\r\n"));
    std::string away = fetch(get(first.url("/r/302?to=" + other.url("/echo")), secrets)).body;
    EXPECT_TRUE(away.starts_with("GET /echo HTTP/1.1\r\n")) << away;
    EXPECT_THAT(away, HasSubstr("\r\nx-token: kept\r\n"));
    EXPECT_THAT(away, Not(HasSubstr("uthorization")));
    EXPECT_THAT(away, Not(HasSubstr("ookie")));
    // Once away, back at the first origin they stay dropped.
    std::string back = fetch(get(first.url("/r/302?to=" + other.url("/r/307?to=" + first.url("/echo"))), secrets)).body;
    EXPECT_THAT(back, Not(HasSubstr("uthorization")));

    // The address's user-info follows to its own origin only.
    const std::string user_url = "http://u:p@127.0.0.1:" + std::to_string(first.port());
    EXPECT_THAT(fetch(get(user_url + "/r/302?to=/echo")).body, HasSubstr("\r\nauthorization: Basic dTpw\r\n"));
    EXPECT_THAT(fetch(get(user_url + "/r/302?to=" + other.url("/echo"))).body, Not(HasSubstr("uthorization")));
}


// ----- the first origin's headers -----

// The page's Host names the host of its first address; like the credentials, it is not
// sent once a redirect has left that origin (a port of its own is another origin).
TEST_F(Http, ThePagesHostAndCredentialsGoOnlyToTheFirstOrigin) {
    auto first = redirecting_echo();
    auto other = redirecting_echo();
    const std::string first_host = "127.0.0.1:" + std::to_string(first.port());
    const std::string other_host = "127.0.0.1:" + std::to_string(other.port());
    const std::unordered_map<std::string, std::string> bound = {
        {"Host", "cabinet.test"}, {"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Token", "kept"}};
    struct Case {
        const char* what;
        std::string url;
        bool kept;                  // the page's host, authorization and cookie reached the end
        std::string curl_host;      // the Host line the client writes itself when they did not
    } cases[] = {
        {"no redirect", first.url("/echo"), true, ""},
        {"within the origin", first.url("/r/302?to=/echo"), true, ""},
        {"to the same origin by its full address", first.url("/r/307?to=" + first.url("/echo")), true, ""},
        {"to another port", first.url("/r/302?to=" + other.url("/echo")), false, other_host},
        {"away and back", first.url("/r/302?to=" + other.url("/r/307?to=" + first.url("/echo"))), false, first_host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen = fetch(get(c.url, bound)).body;
        EXPECT_TRUE(seen.starts_with("GET /echo HTTP/1.1\r\n")) << seen;
        EXPECT_THAT(seen, HasSubstr("\r\nx-token: kept\r\n"));
        if (c.kept) {
            // curl writes the page's Host under its own spelling of the name.
            EXPECT_THAT(seen, HasSubstr("\r\nHost: cabinet.test\r\n"));
            EXPECT_THAT(seen, HasSubstr("\r\nauthorization: Bearer t\r\n"));
            EXPECT_THAT(seen, HasSubstr("\r\ncookie: s=1\r\n"));
        } else {
            EXPECT_THAT(seen, Not(HasSubstr("cabinet.test")));
            EXPECT_THAT(seen, HasSubstr("\r\nHost: " + c.curl_host + "\r\n"));
            EXPECT_THAT(seen, Not(HasSubstr("uthorization")));
            EXPECT_THAT(seen, Not(HasSubstr("ookie")));
        }
    }
}

// ----- the framing of the reply -----

TEST_F(Http, ConflictingContentLengthsAreAConnectionFailureAndRepeatedOnesAreNot) {
    struct Case {
        std::string head;                 // the header lines of a 200 whose body is "hihih"
        std::optional<std::string> body;  // nothing: the connection text
    } cases[] = {
        {"content-length: 2\r\ncontent-length: 5\r\n", std::nullopt},
        {"content-length: 5\r\nContent-Length: 2\r\n", std::nullopt},
        {"content-length: 2, 5\r\n", std::nullopt},
        {"content-length: 5\r\nx-a: 1\r\ncontent-length: 05\r\n", "hihih"},
        {"content-length: 5\r\ncontent-length: 5\r\n", "hihih"},
        {"content-length: 5, 5\r\n", "hihih"},
        {"content-length: 5\r\n", "hihih"},
        {"content-length: 2\r\n", "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.head).dump());
        support::RawPeer peer([&](support::RawConnection& conn) {
            if (!conn.read_request().empty()) conn.send("HTTP/1.1 200 OK\r\n" + c.head + "connection: close\r\n\r\nhihih");
        });
        if (c.body) {
            HttpReply r = fetch(get(peer.url("/len")));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, *c.body);
        } else {
            EXPECT_EQ(failure_of(get(peer.url("/len"))), kNoConnectionText);
        }
    }
    // The lengths of an interim head are its own.
    support::RawPeer interim([](support::RawConnection& conn) {
        if (!conn.read_request().empty())
            conn.send("HTTP/1.1 100 Continue\r\ncontent-length: 2\r\n\r\n"
                      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhihih");
    });
    EXPECT_EQ(fetch(get(interim.url("/len"))).body, "hihih");
}

// ----- a redirect without a target -----

TEST_F(Http, ARedirectWithNoTargetIsTheReplyItself) {
    struct Case {
        int status;
        std::string location_lines;
        std::optional<std::string> body;  // the reply's body; nothing: the redirect was followed
    } cases[] = {
        {301, "location: \r\n", "moved"},
        {302, "location:\r\n", "moved"},
        {302, "Location: \t \r\n", "moved"},
        // Every white-space byte is white space there, as curl reads it; a CR does not end
        // the line.
        {302, "location: \v\r\n", "moved"},
        {302, "location:\f\r\n", "moved"},
        {302, "location: \r\r\n", "moved"},
        {302, "location: \t\v\f \r \r\n", "moved"},
        {302, "location:\n", "moved"},
        {303, "location: \r\n", "moved"},
        {307, "location:\r\n", "moved"},
        {308, "location: \r\n", "moved"},
        {302, "", "moved"},
        {302, "location: \r\nlocation: /echo\r\n", std::nullopt},
        {302, "location: /echo\r\n", std::nullopt},
        {302, "location: \v/echo\r\n", std::nullopt},
        {302, "location: \r/echo\r\n", std::nullopt},
        {302, "location: \f\r\nlocation: /echo\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + json(c.location_lines).dump());
        support::RawPeer peer([&](support::RawConnection& conn) {
            std::string req = conn.read_request();
            if (req.starts_with("GET /echo "))
                conn.send(support::RawPeer::reply(200, "arrived"));
            else if (!req.empty())
                conn.send("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.location_lines +
                          "content-length: 5\r\nconnection: close\r\n\r\nmoved");
        });
        HttpReply r = fetch({"POST", peer.url("/r"), {}, std::string("x")});
        EXPECT_EQ(r.status, c.body ? c.status : 200);
        EXPECT_EQ(r.body, c.body.value_or("arrived"));
    }
}

}  // namespace
