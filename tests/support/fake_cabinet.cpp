/*
 * Serves a fake cabinet through an HttpServer. Every method under "/api/cabinet/" reaches
 * answer(), which first applies any canned reply or delay set for "METHOD path". Otherwise it
 * takes mutex_ and hands auth calls (no token needed, except auth/logout) to auth_call, and every
 * other call, once the bearer token passes, to account_call. Test-side setters and request
 * handlers share all state through mutex_, and issue_tokens and authorised expect it held.
 * Subscription bodies under "/sub/" come from subscriptions_.
 */
#include "support/fake_cabinet.hpp"

#include <thread>

namespace support {

namespace {

using nlohmann::json;

// Both the filter in cabinet_requests and the offset at which answer cuts the call name out of the
// path.
const std::string k_prefix = "/api/cabinet/";

// The error body shape used by every refusal: {"detail": text}.
json detail(const std::string& text) { return json{{"detail", text}}; }

// The body of a call as JSON; anything unreadable counts as an empty object.
json body_of(const httplib::Request& req) {
    // Parsing without exceptions turns invalid JSON into a discarded value. That value, like an
    // array or a number, is not an object and becomes {}.
    json parsed = json::parse(req.body, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// Yields "" when the key is absent or not a string, so {"email": 5} reads as an empty e-mail.
std::string text_member(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The price of a period in a table of "days" -> kopeks, or none.
std::optional<long long> price_in(const json& table, const json& days) {
    if (!table.is_object()) return std::nullopt;
    // A string period is used as is, and anything else is dumped. With a table {"30": 9900},
    // period_days 30 and "30" both find 9900. A missing period_days dumps to "null".
    std::string key = days.is_string() ? days.get<std::string>() : days.dump();
    auto it = table.find(key);
    // A price that is not a number, such as "9900", counts as no price, and charge answers 400.
    if (it == table.end() || !it->is_number()) return std::nullopt;
    return it->get<long long>();
}

// The price of the body's period_days in whichever period table `holder` carries.
std::optional<long long> price_of_period(const json& holder, const json& body) {
    if (!holder.is_object()) return std::nullopt;
    // The first of these keys that is present decides, even when its value is not an object. In
    // that case price_in yields none and later keys are not tried.
    for (const char* key : {"periods", "period_prices", "prices"})
        if (holder.contains(key)) return price_in(holder[key], body.value("period_days", json()));
    return std::nullopt;
}

// Takes the price off the balance, or refuses as the cabinet does.
json charge(CabinetScenario& s, std::optional<long long> price, const char* unknown, const char* done, int& status) {
    // An unknown price is refused with 400 before the balance is looked at. With a balance of
    // 5000, a price of 9900 gives 402 and leaves the balance as it was. A price of 5000 brings it
    // to 0 and succeeds.
    if (!price) {
        status = 400;
        return detail(unknown);
    }
    if (*price > s.balance_kopeks) {
        status = 402;
        return detail("Недостаточно средств на балансе");
    }
    s.balance_kopeks -= *price;
    return json{{"message", done}};
}

// Uses JSON equality, so tariff_id "2" does not find a tariff whose id is the number 2. The
// pointer points into the tariffs array and holds only while scenario_ is unchanged, which the
// lock in answer ensures.
const json* tariff_with_id(const json& tariffs, const json& id) {
    if (!tariffs.is_array()) return nullptr;
    for (const auto& t : tariffs)
        if (t.is_object() && t.contains("id") && t["id"] == id) return &t;
    return nullptr;
}

}  // namespace

// The id is also folded into tariff_name, so records built for different ids can be told apart.
json cabinet_subscription(int id, const std::string& subscription_url) {
    return json{{"id", id},
                {"status", "active"},
                {"is_active", true},
                {"is_trial", false},
                {"tariff_name", "Тариф " + std::to_string(id)},
                {"end_date", "2099-01-01T00:00:00Z"},
                {"days_left", 30},
                {"traffic_used_gb", 1.5},
                {"traffic_limit_gb", 100},
                {"device_limit", 3},
                {"subscription_url", subscription_url}};
}

// server_ is the last member declared, so it is destroyed first. Its destructor stops the workers
// before mutex_ and the maps their handlers use are gone. All routes are added here before
// start(), as HttpServer needs.
FakeCabinet::FakeCabinet(std::optional<TlsFiles> tls) : server_(std::move(tls)) {
    route_cabinet();
    // The capture group is the name given to serve_subscription. An unknown name gets a bare 404.
    // The lookup runs under mutex_, so a test may change a body while clients are fetching it.
    server_.get("/sub/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto it = subscriptions_.find(req.matches[1].str());
        if (it == subscriptions_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "text/plain");
    });
    server_.start();
}

void FakeCabinet::route_cabinet() {
    // A single handler serves all five methods. Other methods, OPTIONS for one, match no route and
    // are only recorded by HttpServer's post-routing hook.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    for (const char* method : {"GET", "POST", "DELETE", "PUT", "PATCH"}) server_.route(method, "/api/cabinet/.*", handler);
}

// change runs with mutex_ held, so no handler sees a half-made change. It must not call another
// locking FakeCabinet method, because std::mutex is not recursive.
void FakeCabinet::scenario(const std::function<void(CabinetScenario&)>& change) {
    std::lock_guard lock(mutex_);
    change(scenario_);
}

// A copy, so a test can inspect balance or devices after requests without holding the lock.
CabinetScenario FakeCabinet::scenario_copy() const {
    std::lock_guard lock(mutex_);
    return scenario_;
}

void FakeCabinet::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    accounts_[email] = password;
}

// Does not consult accounts_, so tokens can be issued for an e-mail that was never added.
CabinetTokens FakeCabinet::sign_in(const std::string& email) {
    std::lock_guard lock(mutex_);
    json auth = issue_tokens(email);
    return {auth["access_token"], auth["refresh_token"]};
}

// Sets the expiry to now. authorised requires now to be strictly earlier, so these tokens fail at
// once, including those issued with no expiry. Tokens issued afterwards are not affected.
void FakeCabinet::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    for (auto& [token, access] : access_tokens_) access.expires = Clock::now();
}

std::set<std::string> FakeCabinet::live_refresh_tokens() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> live;
    for (const auto& [token, email] : refresh_tokens_) live.insert(token);
    return live;
}

std::string FakeCabinet::last_ticket() const {
    std::lock_guard lock(mutex_);
    return last_ticket_;
}

// Creates or overwrites any ticket name, including ones deeplink/request never handed out.
void FakeCabinet::set_ticket(const std::string& ticket, TicketState state, const std::string& email) {
    std::lock_guard lock(mutex_);
    tickets_[ticket] = {state, email};
}

void FakeCabinet::set_ticket_lifetime(int seconds) {
    std::lock_guard lock(mutex_);
    ticket_lifetime_s_ = seconds;
}

void FakeCabinet::set_bot_username(const std::string& name) {
    std::lock_guard lock(mutex_);
    bot_username_ = name;
}

std::string FakeCabinet::serve_subscription(const std::string& name, const std::string& body, int status) {
    std::lock_guard lock(mutex_);
    subscriptions_[name] = {status, body};
    return server_.url("/sub/" + name);
}

// Filters on the path prefix, moving entries out of the fresh copy that requests() returns.
std::vector<RecordedRequest> FakeCabinet::cabinet_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path.rfind(k_prefix, 0) == 0) out.push_back(std::move(r));
    return out;
}

// Tickets draw on the same serial_. A login then a ticket request then a login give access-1,
// ticket-2 and access-3.
json FakeCabinet::issue_tokens(const std::string& email) {
    ++serial_;
    std::string access = "access-" + std::to_string(serial_);
    std::string refresh = "refresh-" + std::to_string(serial_);
    // The lifetime is read at issue time. Changing access_lifetime_s later leaves earlier tokens
    // as they were, and a value of 0 or below means no expiry and no expires_in.
    int lifetime = scenario_.access_lifetime_s;
    access_tokens_[access] = {email, lifetime > 0 ? std::optional(Clock::now() + std::chrono::seconds(lifetime))
                                                  : std::nullopt};
    refresh_tokens_[refresh] = email;
    json auth{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}};
    if (lifetime > 0) auth["expires_in"] = lifetime;
    return auth;
}

// The "Bearer " prefix is matched case-sensitively, so "bearer x" is refused. The token is the
// rest of the header verbatim.
bool FakeCabinet::authorised(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (header.rfind(scheme, 0) != 0) return false;
    auto it = access_tokens_.find(header.substr(scheme.size()));
    return it != access_tokens_.end() && (!it->second.expires || Clock::now() < *it->second.expires);
}

void FakeCabinet::answer(const httplib::Request& req, httplib::Response& res) {
    // For example, "/api/cabinet/auth/refresh" yields "auth/refresh". The canned-reply and delay
    // keys below use req.path, so the query never takes part.
    std::string call = req.path.substr(k_prefix.size());
    std::optional<CannedReply> canned;
    int late_ms = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = scenario_.replies.find(req.method + " " + req.path);
        if (it != scenario_.replies.end()) canned = it->second;
        auto late = scenario_.delays_ms.find(req.method + " " + req.path);
        if (late != scenario_.delays_ms.end()) late_ms = late->second;
    }
    // This delay applies before canned and normal answers alike. With both set, the waits add up:
    // 100 ms here and a canned delay_ms of 50 give 150 ms.
    if (late_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
    if (canned) {
        if (canned->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(canned->delay_ms));
        res.status = canned->status;
        res.set_content(canned->body, canned->content_type);
        return;
    }
    int status = 200;
    json reply;
    {
        // The whole call runs under one lock, so token rotation, charges and device removals are
        // atomic with respect to the test's setters.
        std::lock_guard lock(mutex_);
        // auth/logout is excluded here, so it goes through the bearer check. With an expired
        // access token, logout gets 401 and its refresh token stays live.
        if (call.rfind("auth/", 0) == 0 && call != "auth/logout") {
            // substr(5) drops the "auth/" prefix.
            reply = auth_call(call.substr(5), body_of(req), status);
        } else if (!authorised(req)) {
            status = 401;
            reply = detail("Not authenticated");
        } else {
            reply = account_call(req.method, call, req, status);
        }
    }
    res.status = status;
    res.set_content(reply.dump(), "application/json");
}

// status arrives as 200 from answer and is changed only on refusals, pending polls and unknown
// calls.
json FakeCabinet::auth_call(const std::string& call, const json& body, int& status) {
    if (call == "email/login") {
        // An unknown e-mail and a wrong password get the same 401.
        auto it = accounts_.find(text_member(body, "email"));
        if (it == accounts_.end() || it->second != text_member(body, "password")) {
            status = 401;
            return detail("Неверный email или пароль");
        }
        return issue_tokens(it->first);
    }
    if (call == "email/register/standalone") {
        std::string email = text_member(body, "email");
        // An empty e-mail gets the same 400 as a taken one. The password is stored as given, even
        // when empty.
        if (email.empty() || accounts_.count(email)) {
            status = 400;
            return detail("Пользователь с таким email уже существует");
        }
        accounts_[email] = text_member(body, "password");
        return issue_tokens(email);
    }
    if (call == "password/forgot") return json{{"message", "Письмо отправлено"}};
    if (call == "refresh") {
        auto it = refresh_tokens_.find(text_member(body, "refresh_token"));
        if (it == refresh_tokens_.end()) {
            status = 401;
            return detail("Invalid refresh token");
        }
        std::string email = it->second;
        // Only the refresh token is retired. The access token issued alongside it stays valid
        // until it expires.
        refresh_tokens_.erase(it);  // rotated: the token just used is dead from now on
        return issue_tokens(email);
    }
    if (call == "deeplink/request") {
        // A new ticket starts pending with no e-mail, so polls answer 202 until set_ticket changes
        // it.
        last_ticket_ = "ticket-" + std::to_string(++serial_);
        tickets_[last_ticket_] = {};
        json ticket{{"token", last_ticket_}};
        if (!bot_username_.empty()) ticket["bot_username"] = bot_username_;
        // The lifetime is only reported. No ticket expires by time here, only through set_ticket
        // or after a confirmed ticket has been used.
        if (ticket_lifetime_s_ > 0) ticket["expires_in"] = ticket_lifetime_s_;
        return ticket;
    }
    if (call == "deeplink/poll") {
        auto it = tickets_.find(text_member(body, "token"));
        // An unknown token is answered like an expired one, with 410 rather than 404.
        if (it == tickets_.end() || it->second.state == TicketState::expired) {
            status = 410;
            return detail("Ticket expired");
        }
        if (it->second.state == TicketState::pending) {
            status = 202;
            return json{{"status", "pending"}};
        }
        std::string email = it->second.email;
        it->second.state = TicketState::expired;  // a ticket logs in once
        return issue_tokens(email);
    }
    // An unknown auth call gets 404.
    status = 404;
    return detail("Not Found");
}

json FakeCabinet::account_call(const std::string& method, const std::string& call, const httplib::Request& req,
                               int& status) {
    // s is scenario_ itself, so charges and device removals persist and show in scenario_copy.
    auto& s = scenario_;
    json body = body_of(req);
    // A missing or unknown refresh token still gets 200 with {}. Access tokens are left valid.
    if (method == "POST" && call == "auth/logout") {
        refresh_tokens_.erase(text_member(body, "refresh_token"));
        return json::object();
    }
    if (method == "GET" && call == "subscriptions") return json{{"subscriptions", s.subscriptions}};
    // When subscription or connection_link is unset, the chain falls through to the 404 at the
    // end.
    if (method == "GET" && call == "subscription") {
        if (s.subscription) return *s.subscription;
    } else if (method == "GET" && call == "subscription/connection-link") {
        if (s.connection_link) return json{{"subscription_url", *s.connection_link}};
    } else if (method == "GET" && call == "subscription/purchase-options") {
        return json{{"tariffs", s.tariffs}, {"balance_kopeks", s.balance_kopeks}};
    } else if (method == "POST" && call == "subscription/purchase-tariff") {
        // A missing tariff_id is compared as null, so it only finds a tariff whose id is null.
        const json* tariff = tariff_with_id(s.tariffs, body.value("tariff_id", json()));
        return charge(s, tariff ? price_of_period(*tariff, body) : std::nullopt, "Тариф или период не найден",
                      "Тариф оформлен", status);
    } else if (method == "GET" && call == "subscription/renewal-options") {
        return s.renewal;
    } else if (method == "POST" && call == "subscription/renew") {
        // Renewal prices come from the period table inside the renewal object itself.
        return charge(s, price_of_period(s.renewal, body), "Период не найден", "Подписка продлена", status);
    } else if (method == "GET" && call == "balance") {
        return json{{"balance_kopeks", s.balance_kopeks}};
    } else if (method == "GET" && call == "subscription/devices") {
        return json{{"devices", s.devices}};
    } else if (method == "DELETE" && call.rfind("subscription/devices/", 0) == 0) {
        // The raw target: the id arrives percent-encoded and is decoded exactly once.
        std::string raw = req.target.substr(0, req.target.find('?'));
        // req.path is already decoded, hence the raw target. For a target ending in "a%2Fb", rfind
        // picks the segment "a%2Fb", which decodes to "a/b". The false argument keeps "+" as it is
        // rather than a space.
        std::string id = httplib::detail::decode_url(raw.substr(raw.rfind('/') + 1), false);
        if (s.devices.is_array())
            for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
                // A numeric id matches through its JSON text: id 7 dumps to "7". A string id "7"
                // is matched by the direct comparison instead.
                bool match = it->is_object() && ((it->contains("hwid") && (*it)["hwid"] == id) ||
                                                 (it->contains("id") && ((*it)["id"] == id || (*it)["id"].dump() == id)));
                if (match) {
                    // Only the first match is removed, and the loop returns at once because erase
                    // invalidates it.
                    s.devices.erase(it);
                    return json::object();
                }
            }
        status = 404;
        return detail("Устройство не найдено");
    } else if (method == "POST" && call == "promocode/activate") {
        // Codes are matched exactly and stay in promo_codes after use, so the same code activates
        // again.
        auto it = s.promo_codes.find(text_member(body, "code"));
        if (it == s.promo_codes.end()) {
            status = 400;
            return detail("Промокод не найден");
        }
        return json{{"message", it->second}};
    } else if (method == "GET" && call == "referral") {
        return s.referral;
    }
    // Also reached by any method and call pair not listed above.
    status = 404;
    return detail("Not Found");
}

}  // namespace support
