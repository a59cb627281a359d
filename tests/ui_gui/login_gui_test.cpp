// Signing in by e-mail in the real program, against the fake cabinet on loopback through the
// real `http` command: login, its refusals, registration and the password reset.
#include <gtest/gtest.h>

#include "support/fake_cabinet.hpp"
#include "support/subscription.hpp"
#include "support/program_page.hpp"

namespace {

using nlohmann::json;

// Drives the program's login screen through ProgramPage against the fake cabinet. Each test starts
// a page whose storage holds only the cabinet's base, types into the fields and clicks. It then
// checks what the page shows and stores, and what requests the cabinet recorded. The fixture seeds
// one account and one subscription; canned() replaces or drops a reply for one call, and
// sent_body() reads back the JSON last posted to a path. Tests that stop the cabinet's server do
// so at their end, since nothing can be reached afterwards.
const char* const kEmail = "user@example.test";
const char* const kPassword = "secret12";
// The text the page is expected to show once the cabinet's server has been stopped and a request
// cannot get through.
const char* const kNoConnection = "нет соединения с сервером. Проверьте интернет.";

class EmailLogin : public ::testing::Test {
protected:
    // The account's password is kPassword, so a login with it succeeds without a canned reply. The
    // one subscription serves a server named "Амстердам", which the home screen is expected to
    // show after signing in.
    EmailLogin() {
        cabinet.add_account(kEmail, kPassword);
        std::string own = cabinet.serve_subscription(
            "own", support::subscription_body({support::server_config("Амстердам", "127.0.0.1")}));
        cabinet.scenario([&](support::CabinetScenario& s) { s.subscriptions = {support::cabinet_subscription(1, own)}; });
    }

    // Only vm_base is stored and no tokens, so the first test expects the page to open on the
    // login screen.
    std::unique_ptr<support::ProgramPage> start() {
        return std::make_unique<support::ProgramPage>(support::ProgramPage::Start{.storage = {{"vm_base", cabinet.base()}}});
    }
    // With no reply given, the canned answer for the call is erased, so the cabinet answers that
    // call on its own again. The refusals test relies on this for its wrong-password case.
    void canned(const std::string& call, std::optional<support::CannedReply> reply) {
        cabinet.scenario([&](support::CabinetScenario& s) {
            if (reply) s.replies[call] = *reply;
            else s.replies.erase(call);
        });
    }
    void fill(support::ProgramPage& page, const std::string& email, const std::string& password) {
        page.type("email", email);
        page.type("password", password);
    }
    // Returns a null JSON when nothing was sent to the path, so the comparison fails instead of
    // throwing. Otherwise it parses only the latest request's body.
    json sent_body(const std::string& path) {
        auto reqs = cabinet.requests_to(path);
        return reqs.empty() ? json() : json::parse(reqs.back().body);
    }

    support::FakeCabinet cabinet;
};

TEST_F(EmailLogin, StoresTheTokensAndOpensTheAccount) {
    auto page = start();
    EXPECT_TRUE(page->shown("auth"));
    // The address is padded with spaces on both sides; the expected body below carries it without
    // them, so the program must trim it.
    fill(*page, std::string("  ") + kEmail + " ", kPassword);
    page->click("#emailSubmit");
    ASSERT_TRUE(page->wait_shown("home"));
    EXPECT_FALSE(page->shown("auth"));
    EXPECT_EQ(sent_body("/api/cabinet/auth/email/login"), (json{{"email", kEmail}, {"password", kPassword}}));

    json refresh = page->stored("vm_refresh");
    ASSERT_TRUE(refresh.is_string());
    // The stored refresh token must be one the cabinet still holds as live, not just any string.
    EXPECT_TRUE(cabinet.live_refresh_tokens().count(refresh.get<std::string>()));
    EXPECT_TRUE(page->stored("vm_access").is_string());
    EXPECT_EQ(page->js("state.guestMode"), false);
    ASSERT_TRUE(page->wait_text("serverName", "Амстердам")) << page->text("serverName");
    EXPECT_EQ(page->text("planName"), "Тариф 1");
    EXPECT_TRUE(page->shown("logout"));
    EXPECT_EQ(page->text("logout"), "Выйти из аккаунта");
    EXPECT_FALSE(page->shown("guestAccessCard"));
    // After a successful login the message box is empty and keeps its hidden class.
    EXPECT_EQ(page->box("authMessage"), (std::pair<std::string, std::string>{"", "msg err hidden"}));
}

TEST_F(EmailLogin, RefusalsShowTheirTextAndKeepTheLoginScreen) {
    auto page = start();
    struct Case {
        const char* name;
        std::string password;
        std::optional<support::CannedReply> reply;
        std::string text;
    } cases[] = {
        {"wrong password: the cabinet's own text", "wrong-pass", std::nullopt, "Неверный email или пароль"},
        {"401 without a text", kPassword, support::CannedReply{401, ""}, "Неверный логин или пароль."},
        {"429", kPassword, support::CannedReply{429, "{}"}, "Слишком много попыток. Подождите немного."},
        {"2xx without a token", kPassword, support::CannedReply{200, "{}"}, "Не удалось войти."},
    };
    // One page serves every case. The message is cleared first so that wait_text cannot match text
    // left over from the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canned("POST /api/cabinet/auth/email/login", c.reply);
        page->js("message(byId('authMessage'), ''), 0");
        fill(*page, kEmail, c.password);
        page->click("#emailSubmit");
        ASSERT_TRUE(page->wait_text("authMessage", c.text)) << page->text("authMessage");
        EXPECT_EQ(page->box("authMessage").second, "msg err");
        EXPECT_FALSE(page->disabled("emailSubmit"));
        EXPECT_TRUE(page->shown("auth"));
        // No access token is stored after any refusal.
        EXPECT_TRUE(page->stored("vm_access").is_null());
    }
    // The fields still hold kEmail and kPassword from the last case, so only the lost connection
    // decides the answer.
    cabinet.server().stop();
    page->js("message(byId('authMessage'), ''), 0");
    page->click("#emailSubmit");
    ASSERT_TRUE(page->wait_text("authMessage", kNoConnection)) << page->text("authMessage");
    EXPECT_TRUE(page->shown("auth"));
}

TEST_F(EmailLogin, RegistrationSendsTheCodeWhenGivenAndSignsIn) {
    struct Case {
        const char* name;
        std::string email, referral;
        // The body is compared as a raw string, so member order counts. The expected referral code
        // is trimmed of its spaces, and an empty one leaves the member out entirely.
        std::string body;  // as the cabinet received it, members in their order
    } cases[] = {
        {"with a referral code", "new@example.test", " FRIEND7 ",
         R"({"email":"new@example.test","password":"secret12","language":"ru","referral_code":"FRIEND7"})"},
        {"without one", "new2@example.test", "",
         R"({"email":"new2@example.test","password":"secret12","language":"ru"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh page for each case, since a successful registration leaves the login screen.
        auto page = start();
        page->click("#toggleRegister");
        EXPECT_EQ(page->text("authTitle"), "Регистрация");
        EXPECT_TRUE(page->shown("referralField"));
        fill(*page, c.email, kPassword);
        page->type("referral", c.referral);
        page->click("#emailSubmit");
        ASSERT_TRUE(page->wait_shown("home"));
        EXPECT_EQ(cabinet.requests_to("/api/cabinet/auth/email/register/standalone").back().body, c.body);
        EXPECT_TRUE(page->stored("vm_refresh").is_string());
    }
}

TEST_F(EmailLogin, RegistrationWithoutTokensAsksToConfirmTheAddress) {
    auto page = start();
    page->click("#toggleRegister");
    fill(*page, "new@example.test", kPassword);
    // A 200 answer without tokens yields the confirmation text. The second reply below carries a
    // message member, which the page is expected to show instead.
    canned("POST /api/cabinet/auth/email/register/standalone", support::CannedReply{200, "{}"});
    page->click("#emailSubmit");
    ASSERT_TRUE(page->wait_text("authMessage", "Подтвердите почту по ссылке из письма, затем войдите."));
    EXPECT_EQ(page->box("authMessage").second, "msg info");
    canned("POST /api/cabinet/auth/email/register/standalone",
           support::CannedReply{200, R"({"message":"Письмо отправлено на new@example.test"})"});
    page->click("#emailSubmit");
    ASSERT_TRUE(page->wait_text("authMessage", "Письмо отправлено на new@example.test"));
    EXPECT_EQ(page->box("authMessage").second, "msg info");
    EXPECT_TRUE(page->shown("auth"));
    // Neither answer stores a token, and the page stays on the login screen.
    EXPECT_TRUE(page->stored("vm_access").is_null());
}

// The submission empties the message box above the button; the button used to jump up by the
// box's height under the pointer, and a double click's second press landed on what came up in
// its place (the mode switch below it, or a gap).
TEST_F(EmailLogin, ADoubleClickUnderAMessageSendsOnceAndLeavesTheButtonWhereItWas) {
    auto page = start();
    fill(*page, kEmail, "wrong-pass");
    page->click("#emailSubmit");
    ASSERT_TRUE(page->wait_text("authMessage", "Неверный email или пароль"));
    ASSERT_FALSE(page->disabled("emailSubmit"));
    fill(*page, kEmail, kPassword);
    // The 3000 ms delay keeps the login call in flight long enough to inspect the button while it
    // is still pending.
    cabinet.scenario([](support::CabinetScenario& s) { s.delays_ms["POST /api/cabinet/auth/email/login"] = 3000; });
    auto submit_box = [&] {
        // The box is measured only after the page has settled, so a press's own effect on the
        // button does not skew the numbers.
        EXPECT_TRUE(page->wait_still());  // a press's own effect on the button has played out
        return page->js("(() => { const r = document.getElementById('emailSubmit').getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height].map(Math.round); })()");
    };
    const json before = submit_box();
    // The count is taken before the double click, so the check below can demand exactly one more
    // login request.
    const std::size_t logins = cabinet.requests_to("/api/cabinet/auth/email/login").size();
    page->h().double_click("#emailSubmit");
    // The call is still on its way: the box is emptied, and the button has not moved.
    ASSERT_TRUE(page->h().wait_until([&] { return page->disabled("emailSubmit"); }));
    EXPECT_EQ(page->text("authMessage"), "");
    EXPECT_EQ(submit_box(), before);
    // The title is still "Вход", so the second press did not land on the mode switch.
    EXPECT_EQ(page->text("authTitle"), "Вход");
    ASSERT_TRUE(page->wait_shown("home"));
    EXPECT_EQ(cabinet.requests_to("/api/cabinet/auth/email/login").size(), logins + 1);
    EXPECT_TRUE(page->stored("vm_refresh").is_string());
}

TEST_F(EmailLogin, ModeSwitchTwiceReturnsToLoginKeepingTheAddress) {
    auto page = start();
    page->type("email", kEmail);
    page->click("#toggleRegister");
    EXPECT_EQ(page->text("emailSubmit"), "Зарегистрироваться");
    EXPECT_EQ(page->text("toggleRegister"), "Уже есть аккаунт? Войти");
    // The "forgot" link is hidden in registration mode and comes back when the mode returns to
    // login.
    EXPECT_FALSE(page->shown("forgot"));
    page->click("#toggleRegister");
    EXPECT_EQ(page->text("authTitle"), "Вход");
    EXPECT_EQ(page->text("emailSubmit"), "Войти");
    EXPECT_EQ(page->text("toggleRegister"), "Нет аккаунта? Регистрация");
    EXPECT_FALSE(page->shown("referralField"));
    EXPECT_TRUE(page->shown("forgot"));
    // The address typed before the two switches is still in the field, and no message is shown.
    EXPECT_EQ(page->js("document.getElementById('email').value"), kEmail);
    EXPECT_FALSE(page->shown("authMessage"));
}

TEST_F(EmailLogin, PasswordResetNeverTellsWhetherTheAddressExists) {
    const std::string sent = "Если такая почта у нас есть, письмо уже отправлено.";
    auto page = start();
    // An address without "@" is refused on the page itself. The 300 ms spin gives any request time
    // to arrive before the check that none was sent.
    page->type("email", "user.example.test");
    page->click("#forgot");
    ASSERT_TRUE(page->wait_text("authMessage", "Введите почту, на которую зарегистрирован аккаунт."));
    EXPECT_EQ(page->box("authMessage").second, "msg err");
    page->h().spin(std::chrono::milliseconds(300));
    EXPECT_TRUE(cabinet.requests_to("/api/cabinet/auth/password/forgot").empty());

    struct Case {
        const char* name;
        std::string email;
        std::optional<support::CannedReply> reply;
    } cases[] = {
        {"a known address", kEmail, std::nullopt},
        {"an unknown address refused", "nobody@example.test", support::CannedReply{404, R"({"detail":"Нет такой почты"})"}},
        {"the cabinet failing", kEmail, support::CannedReply{500, ""}},
    };
    // Counts the expected reset requests: each case must add exactly one.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canned("POST /api/cabinet/auth/password/forgot", c.reply);
        page->js("message(byId('authMessage'), ''), 0");
        page->type("email", c.email);
        page->click("#forgot");
        // The same text is expected whether the cabinet accepts, refuses with 404 and its own
        // text, or fails with 500.
        ASSERT_TRUE(page->wait_text("authMessage", sent)) << page->text("authMessage");
        EXPECT_EQ(page->box("authMessage").second, "msg info");
        auto reqs = cabinet.requests_to("/api/cabinet/auth/password/forgot");
        ASSERT_EQ(reqs.size(), ++requests);
        EXPECT_EQ(json::parse(reqs.back().body), (json{{"email", c.email}}));
    }
    // Even with the server stopped, the page shows the same informational text, so the answer
    // never reveals whether the address exists.
    cabinet.server().stop();
    page->js("message(byId('authMessage'), ''), 0");
    page->click("#forgot");
    ASSERT_TRUE(page->wait_text("authMessage", sent)) << page->text("authMessage");
    EXPECT_EQ(page->box("authMessage").second, "msg info");
}

}  // namespace
