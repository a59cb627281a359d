// The loopback web peers and the test authority, checked against the real curl tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/process.hpp"
#include "engine/unique_fd.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/test_ca.hpp"

namespace {

struct Fetched {
    bool ok = false;
    std::string out;
};

Fetched curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "--max-time", "10", "--noproxy", "*"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = engine::run_captured("curl", all);
    return {run && run->exited_zero(), run ? run->out + run->err : ""};
}

void hello(support::HttpServer& server) {
    server.get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hi", "text/plain");
    });
    server.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "text/plain");
    });
}

TEST(HttpServer, AnswersAndRecordsEveryRequestWithItsHeadersAndBody) {
    support::HttpServer server;
    hello(server);
    server.start();
    EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));

    EXPECT_EQ(curl({server.url("/hello?x=1")}).out, "hi");
    EXPECT_EQ(curl({"-H", "X-Thing: Value", "--data-binary", "body", server.url("/echo")}).out, "body");
    curl({server.url("/nowhere")});  // no route: 404, still recorded

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/hello");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "body");
    EXPECT_EQ(seen[1].header("x-thing"), "Value");
    EXPECT_TRUE(seen[1].has_header("X-THING"));
    EXPECT_FALSE(seen[1].has_header("x-missing"));
    EXPECT_EQ(seen[2].path, "/nowhere");
    EXPECT_EQ(server.requests_to("/echo").size(), 1u);

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(server.wait_for_requests(1, 50));
}

// A test reads what arrived as soon as its client has the reply, so a request that no route
// takes must be on record before the reply goes out. The reply here is larger than the socket
// buffers and the client reads only its first bytes: the server is still writing it.
TEST(HttpServer, ARequestNoRouteTakesIsRecordedBeforeItsReplyGoesOut) {
    support::HttpServer server;
    server.raw().set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(16 << 20, 'x'), "text/plain");
    });
    server.start();

    engine::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string request = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char head[12] = {};
    ASSERT_EQ(::recv(fd.get(), head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 404");

    ASSERT_TRUE(server.wait_for_requests(1, 2000));
    EXPECT_EQ(server.requests()[0].path, "/nowhere");
}

TEST(TestCa, ServerCertificatesVerifyOnlyAgainstTheAuthority) {
    support::TestCa ca;
    support::HttpServer server(ca.server_files());
    hello(server);
    server.start();
    EXPECT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u);

    EXPECT_EQ(curl({"--cacert", ca.certificate().string(), server.url("/hello")}).out, "hi");
    EXPECT_EQ(curl({"--cacert", ca.certificate().string(),
                    "https://localhost:" + std::to_string(server.port()) + "/hello"}).out, "hi");
    EXPECT_FALSE(curl({server.url("/hello")}).ok);  // the machine's own store does not know it

    // Another authority's certificate is refused by this one.
    support::TestCa other;
    support::HttpServer stranger(other.server_files());
    hello(stranger);
    stranger.start();
    EXPECT_FALSE(curl({"--cacert", ca.certificate().string(), stranger.url("/hello")}).ok);
}

TEST(TestCa, TrustedCaExtendsTheSystemStoreForThisProcessOnly) {
    if (auto why = support::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    support::TestCa ca;
    support::HttpServer server(ca.server_files());
    hello(server);
    server.start();
    std::string before = support::read_file(support::system_trust_file());
    {
        support::TrustedCa trust(ca);
        EXPECT_EQ(curl({server.url("/hello")}).out, "hi");
        std::string inside = support::read_file(support::system_trust_file());
        EXPECT_EQ(inside.rfind(before, 0), 0u);  // the machine's authorities are all still there
    }
    EXPECT_FALSE(curl({server.url("/hello")}).ok);
    EXPECT_EQ(support::read_file(support::system_trust_file()), before);
}

}  // namespace
