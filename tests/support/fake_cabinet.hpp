#pragma once
// A small subscription cabinet on 127.0.0.1 for every page test: the cabinet's JSON calls
// under "/api/cabinet/…" (the page's base is base(), stored in vm_base), and the
// subscriptions themselves under "/sub/…".
//
//   support::FakeCabinet cabinet;
//   cabinet.add_account("user@example.test", "secret1");
//   auto tokens = cabinet.sign_in("user@example.test");     // what a login would store
//   cabinet.scenario([&](support::CabinetScenario& s) {
//       s.subscriptions = {support::cabinet_subscription(1, cabinet.serve_subscription("one", body))};
//   });
//   cabinet.requests_to("/api/cabinet/subscriptions")         // what the page sent
//
// Tokens behave as the real cabinet's: an access token lives access_lifetime_s seconds
// (forever when 0, and then no expires_in is sent), every refresh issues a new refresh token
// and invalidates the one it was given, logout invalidates the refresh token it names, and
// an authorised call with a missing, unknown or expired access token gets 401.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace support {

// A fixed reply that replaces a call's own behaviour: any status and any body, JSON or not.
struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;  // waits this long before answering
};

// What the cabinet holds for the signed-in account. Every field is sent as it stands, so a
// test may put in values of any shape.
struct CabinetScenario {
    nlohmann::json subscriptions = nlohmann::json::array();  // the list of GET subscriptions
    std::optional<nlohmann::json> subscription;              // GET subscription; none: 404
    std::optional<std::string> connection_link;              // GET connection-link; none: 404
    nlohmann::json tariffs = nlohmann::json::array();        // purchase-options: {"tariffs": …}
    nlohmann::json renewal = nlohmann::json::object();       // renewal-options, as it stands
    long long balance_kopeks = 0;
    nlohmann::json devices = nlohmann::json::array();        // {"devices": …}
    std::map<std::string, std::string> promo_codes;          // code -> the reply's message
    nlohmann::json referral = nlohmann::json::object();
    int access_lifetime_s = 3600;
    // "METHOD /api/cabinet/…" (the path without the query) -> a reply given instead.
    std::map<std::string, CannedReply> replies;
    // "METHOD /api/cabinet/…" -> the call answers as it would, this many ms late.
    std::map<std::string, int> delays_ms;
};

// The state of one Telegram login ticket.
enum class TicketState { pending, confirmed, expired };

struct CabinetTokens {
    std::string access;
    std::string refresh;
};

// A subscription record as the cabinet lists it: active, a tariff, 30 days, 100 GB.
nlohmann::json cabinet_subscription(int id, const std::string& subscription_url);

class FakeCabinet {
public:
    explicit FakeCabinet(std::optional<TlsFiles> tls = std::nullopt);
    FakeCabinet(const FakeCabinet&) = delete;
    FakeCabinet& operator=(const FakeCabinet&) = delete;

    // "http://127.0.0.1:PORT/api": the page's vm_base.
    std::string base() const { return server_.url("/api"); }
    HttpServer& server() { return server_; }

    void scenario(const std::function<void(CabinetScenario&)>& change);
    CabinetScenario scenario_copy() const;

    // Accounts for e-mail login; registration adds to them.
    void add_account(const std::string& email, const std::string& password);
    // Issues a pair of tokens for the account as a login would.
    CabinetTokens sign_in(const std::string& email);
    // Every access token issued so far is expired from now on; refresh tokens stay valid.
    void expire_access_tokens();
    // Refresh tokens that a refresh still accepts.
    std::set<std::string> live_refresh_tokens() const;

    // The ticket most recently handed out by deeplink/request, and what its polls answer.
    std::string last_ticket() const;
    // confirmed: the next poll answers 200 with tokens for `email`, once; expired: 410.
    void set_ticket(const std::string& ticket, TicketState state, const std::string& email = "");
    void set_ticket_lifetime(int seconds);  // expires_in of the next tickets; 0: left out
    void set_bot_username(const std::string& name);  // "": the ticket carries none

    // Serves `body` under "/sub/<name>" and returns its full address. Changeable any time.
    std::string serve_subscription(const std::string& name, const std::string& body, int status = 200);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<RecordedRequest> requests_to(const std::string& path) const { return server_.requests_to(path); }
    // Requests to the cabinet's calls only (not to the subscriptions).
    std::vector<RecordedRequest> cabinet_requests() const;
    void clear_requests() { server_.clear_requests(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Access {
        std::string email;
        std::optional<Clock::time_point> expires;
    };
    struct Ticket {
        TicketState state = TicketState::pending;
        std::string email;
    };

    void route_cabinet();
    void answer(const httplib::Request& req, httplib::Response& res);
    bool authorised(const httplib::Request& req);
    nlohmann::json issue_tokens(const std::string& email);  // with the lock held

    nlohmann::json auth_call(const std::string& call, const nlohmann::json& body, int& status);
    nlohmann::json account_call(const std::string& method, const std::string& call, const httplib::Request& req,
                                int& status);

    mutable std::mutex mutex_;
    CabinetScenario scenario_;
    std::map<std::string, std::string> accounts_;  // e-mail -> password
    std::map<std::string, Access> access_tokens_;
    std::map<std::string, std::string> refresh_tokens_;  // live token -> e-mail
    std::map<std::string, Ticket> tickets_;
    std::string last_ticket_;
    int ticket_lifetime_s_ = 300;
    std::string bot_username_ = "velmora_test_bot";
    std::map<std::string, std::pair<int, std::string>> subscriptions_;  // name -> status, body
    std::uint64_t serial_ = 0;
    HttpServer server_;
};

}  // namespace support
