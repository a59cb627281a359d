// The fake cabinet keeps the real cabinet's token rules, so that the page's refresh logic is
// tested against a peer that rotates and refuses tokens the way the real one does.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_cabinet.hpp"

namespace {

using nlohmann::json;

// Status 0 with a null body stands for a request that got no HTTP response.
struct Answer {
    int status = 0;
    json body;
};

class Cabinet : public ::testing::Test {
protected:
    // Each call uses a fresh client on the fake's port. GET and DELETE send no body, and any other
    // method is sent as a POST with the JSON text. A token adds a Bearer header. The body is
    // parsed without exceptions, so a non-JSON reply such as an HTML page becomes a discarded
    // value rather than a failure.
    Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                const std::string& token = "") {
        httplib::Client client("127.0.0.1", cabinet.server().port());
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        std::string text = body.is_null() ? "" : body.dump();
        httplib::Result r = method == "GET"      ? client.Get(path, headers)
                            : method == "DELETE" ? client.Delete(path, headers)
                                                 : client.Post(path, headers, text, "application/json");
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    // Returns only the body, so callers check its fields rather than the status.
    json refresh(const std::string& token) {
        return call("POST", "/api/cabinet/auth/refresh", {{"refresh_token", token}}).body;
    }

    support::FakeCabinet cabinet;
};

TEST_F(Cabinet, LoginRefreshRotatesAndLogoutEndTheTokens) {
    cabinet.add_account("a@b.test", "secret1");
    EXPECT_EQ(call("POST", "/api/cabinet/auth/email/login", {{"email", "a@b.test"}, {"password", "wrong"}}).status, 401);
    Answer login = call("POST", "/api/cabinet/auth/email/login", {{"email", "a@b.test"}, {"password", "secret1"}});
    ASSERT_EQ(login.status, 200);
    // With the default scenario, login reports a lifetime of 3600 seconds.
    EXPECT_EQ(login.body["expires_in"], 3600);
    std::string access = login.body["access_token"], first = login.body["refresh_token"];

    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, access).status, 200);
    // A missing token and an unknown token both get 401.
    EXPECT_EQ(call("GET", "/api/cabinet/balance").status, 401);
    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, "made-up").status, 401);

    json second = refresh(first);
    ASSERT_TRUE(second.contains("refresh_token"));
    EXPECT_NE(second["refresh_token"], first);
    // Rotation kills the refresh token that was used, so reusing it is refused.
    EXPECT_EQ(call("POST", "/api/cabinet/auth/refresh", {{"refresh_token", first}}).status, 401) << "the old one is dead";
    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, second["access_token"]).status, 200);

    EXPECT_EQ(call("POST", "/api/cabinet/auth/logout", {{"refresh_token", second["refresh_token"]}}).status, 401)
        << "logout needs the access token";
    EXPECT_EQ(call("POST", "/api/cabinet/auth/logout", {{"refresh_token", second["refresh_token"]}},
                   second["access_token"]).status, 200);
    // A successful logout leaves the fake holding no live refresh token.
    EXPECT_TRUE(cabinet.live_refresh_tokens().empty());
}

TEST_F(Cabinet, AccessTokensExpire) {
    // A zero access lifetime makes the refresh answer leave out expires_in.
    cabinet.scenario([](support::CabinetScenario& s) { s.access_lifetime_s = 0; });
    auto forever = cabinet.sign_in("a@b.test");
    EXPECT_FALSE(refresh(forever.refresh).contains("expires_in")) << "no lifetime: none sent";
    auto tokens = cabinet.sign_in("a@b.test");
    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, tokens.access).status, 200);
    // The fake forces expiry instead of waiting for it, so the test does not depend on the clock;
    // the refresh token survives and renews access.
    cabinet.expire_access_tokens();
    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, tokens.access).status, 401);
    json renewed = refresh(tokens.refresh);
    EXPECT_EQ(call("GET", "/api/cabinet/balance", nullptr, renewed["access_token"]).status, 200);
}

TEST_F(Cabinet, TelegramTicketPendingConfirmedOnceExpired) {
    // This lifetime comes back as expires_in 60 in the ticket answer.
    cabinet.set_ticket_lifetime(60);
    Answer ticket = call("POST", "/api/cabinet/auth/deeplink/request", json::object());
    ASSERT_EQ(ticket.status, 200);
    EXPECT_EQ(ticket.body["bot_username"], "velmora_test_bot");
    EXPECT_EQ(ticket.body["expires_in"], 60);
    std::string token = ticket.body["token"];
    EXPECT_EQ(token, cabinet.last_ticket());
    auto poll = [&] { return call("POST", "/api/cabinet/auth/deeplink/poll", {{"token", token}}); };
    // 202 while the ticket is pending, 200 with tokens once confirmed, then 410 for the used
    // ticket and for an unknown one.
    EXPECT_EQ(poll().status, 202);
    cabinet.set_ticket(token, support::TicketState::confirmed, "tg@b.test");
    Answer ok = poll();
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.body.contains("access_token"));
    EXPECT_EQ(poll().status, 410) << "a ticket logs in once";
    EXPECT_EQ(call("POST", "/api/cabinet/auth/deeplink/poll", {{"token", "unknown"}}).status, 410);
}

TEST_F(Cabinet, AccountCallsFollowTheScenario) {
    auto tokens = cabinet.sign_in("a@b.test");
    // Returns the URL at which the fake serves "BODY"; it is fetched directly at the end of the
    // test.
    std::string url = cabinet.serve_subscription("one", "BODY");
    cabinet.scenario([&](support::CabinetScenario& s) {
        s.subscriptions = {support::cabinet_subscription(7, url)};
        s.balance_kopeks = 50000;
        s.tariffs = json::array({{{"id", 1}, {"name", "Базовый"}, {"periods", {{"30", 19900}}}}});
        s.devices = json::array({{{"hwid", "a/b c"}, {"device_model", "PC"}}, {{"id", 5}}});
        s.promo_codes["GIFT"] = "Бонус начислен";
        // replies overrides a route keyed "METHOD path" with status, body and content type; call()
        // turns this HTML body into a discarded JSON value.
        s.replies["GET /api/cabinet/referral"] = {500, "<html>oops</html>", "text/html"};
    });
    auto get = [&](const std::string& path) { return call("GET", path, nullptr, tokens.access); };
    EXPECT_EQ(get("/api/cabinet/subscriptions").body["subscriptions"][0]["subscription_url"], url);
    // In this scenario the singular subscription routes answer 404 even though a subscription is
    // listed.
    EXPECT_EQ(get("/api/cabinet/subscription").status, 404);
    EXPECT_EQ(get("/api/cabinet/subscription/connection-link").status, 404);
    EXPECT_EQ(get("/api/cabinet/referral").status, 500);

    auto buy = [&](int days) {
        return call("POST", "/api/cabinet/subscription/purchase-tariff", {{"tariff_id", 1}, {"period_days", days}},
                    tokens.access).status;
    };
    // From 50000 kopeks at 19900 a purchase, the first buy leaves 30100 and the second 10200. The
    // third needs 19900 and gets 402. A 90-day period is not in the tariff, so it gets 400 and
    // nothing is charged.
    EXPECT_EQ(buy(30), 200);
    EXPECT_EQ(get("/api/cabinet/balance").body["balance_kopeks"], 50000 - 19900);
    EXPECT_EQ(buy(90), 400);
    EXPECT_EQ(buy(30), 200);
    EXPECT_EQ(buy(30), 402) << "not enough left";

    // The hwid "a/b c" has to be percent-encoded as a%2Fb%20c; the second device has only an id,
    // 5, and is deleted by that.
    EXPECT_EQ(call("DELETE", "/api/cabinet/subscription/devices/a%2Fb%20c", nullptr, tokens.access).status, 200);
    EXPECT_EQ(call("DELETE", "/api/cabinet/subscription/devices/5", nullptr, tokens.access).status, 200);
    EXPECT_EQ(get("/api/cabinet/subscription/devices").body["devices"], json::array());

    EXPECT_EQ(call("POST", "/api/cabinet/promocode/activate", {{"code", "GIFT"}}, tokens.access).body["message"],
              "Бонус начислен");
    // An unknown promo code answers 400.
    EXPECT_EQ(call("POST", "/api/cabinet/promocode/activate", {{"code", "NOPE"}}, tokens.access).status, 400);

    httplib::Client client("127.0.0.1", cabinet.server().port());
    auto sub = client.Get("/sub/one");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->body, "BODY");
    // The fake logs every request, but cabinet_requests() counts only API calls; the one /sub/one
    // fetch is the difference.
    EXPECT_EQ(cabinet.cabinet_requests().size(), cabinet.requests().size() - 1) << "the subscription is not a call";
}

}  // namespace
