// Signing in through the cabinet's Telegram bot in the real program: the bot link handed to
// the desktop's opener (a stand-in xdg-open on the PATH that records its argument), the poll
// every 2 s against the fake cabinet, every way the wait ends, and a burst of presses (a
// double or triple click, a key pressed twice) that must start one login only.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "support/fake_cabinet.hpp"
#include "support/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/program_page.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kEmail = "user@example.test";
const char* const kExpired = "Время авторизации истекло, попробуйте ещё раз.";
const char* const kPoll = "/api/cabinet/auth/deeplink/poll";
const char* const kRequest = "/api/cabinet/auth/deeplink/request";
const char* const kConfirm = "Подтвердите вход в Telegram — я подожду.";

class TelegramLogin : public ::testing::Test {
protected:
    TelegramLogin() {
        cabinet.add_account(kEmail, "secret12");
        page = std::make_unique<support::ProgramPage>(support::ProgramPage::Start{.storage = {{"vm_base", cabinet.base()}}});
    }
    ~TelegramLogin() override { page.reset(); }

    // What the desktop's opener was asked to open, a line each.
    std::string opened() {
        std::string out;
        for (const std::string& url : opener.urls()) out += url + "\n";
        return out;
    }
    // The page has stopped waiting for the confirmation: no poll is due after this.
    bool wait_ended() {
        return page->h().wait_until([&] { return page->js("!polling").get<bool>() && !page->disabled("telegramButton"); });
    }
    std::size_t polls() { return cabinet.requests_to(kPoll).size(); }
    std::size_t tickets() { return cabinet.requests_to(kRequest).size(); }
    // The tickets polled from the `from`th poll on.
    std::set<std::string> polled_tickets(std::size_t from) {
        std::set<std::string> out;
        auto reqs = cabinet.requests_to(kPoll);
        for (std::size_t i = from; i < reqs.size(); ++i) out.insert(nlohmann::json::parse(reqs[i].body).value("token", ""));
        return out;
    }
    // The ticket comes back this late, as over a slow connection: every press of a burst
    // falls while it is on its way.
    void slow_tickets(int ms) {
        cabinet.scenario([&](support::CabinetScenario& s) { s.delays_ms["POST " + std::string(kRequest)] = ms; });
    }
    void ticket_answer(std::optional<support::CannedReply> reply) {
        cabinet.scenario([&](support::CabinetScenario& s) {
            if (reply) s.replies["POST " + std::string(kRequest)] = *reply;
            else s.replies.erase("POST " + std::string(kRequest));
        });
    }
    // Ends every wait polling since the `from`th poll: each ticket they poll is gone.
    void expire_tickets(std::size_t from) {
        for (const std::string& ticket : polled_tickets(from)) cabinet.set_ticket(ticket, support::TicketState::expired);
        ASSERT_TRUE(page->wait_text("authMessage", kExpired, 10s));
        ASSERT_TRUE(wait_ended());
    }
    // The button's box on screen, once a press's own effect on it has played out: {left, top,
    // width, height}.
    nlohmann::json button_box() {
        EXPECT_TRUE(page->wait_still());
        return page->js("(() => { const r = document.getElementById('telegramButton').getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height].map(Math.round); })()");
    }
    // Counts the pointer's and the keyboard's own clicks and notes what each landed on.
    void note_presses() {
        page->js("window.pressedOn = []; document.addEventListener('click', (e) => {"
                 " if (e.isTrusted) window.pressedOn.push(e.target.id || e.target.tagName); }, true); 0");
    }
    std::vector<std::string> pressed_on() { return page->js("window.pressedOn").get<std::vector<std::string>>(); }
    // Presses the button and waits until the page is waiting for the confirmation.
    void press_and_wait_for_the_first_poll() {
        page->click("#telegramButton");
        ASSERT_TRUE(page->wait_text("authMessage", kConfirm));
        EXPECT_EQ(page->box("authMessage").second, "msg info");
        EXPECT_TRUE(page->disabled("telegramButton"));
        ASSERT_TRUE(page->h().wait_until([&] { return polls() >= 1; }, 10s));
    }
    void poll_answer(std::optional<support::CannedReply> reply) {
        cabinet.scenario([&](support::CabinetScenario& s) {
            if (reply) s.replies["POST " + std::string(kPoll)] = *reply;
            else s.replies.erase("POST " + std::string(kPoll));
        });
    }

    support::OpenerRecorder opener;  // the desktop's opener, first on PATH
    support::FakeCabinet cabinet;
    std::unique_ptr<support::ProgramPage> page;
};

TEST_F(TelegramLogin, OpensTheBotLinkAndSignsInOnConfirmation) {
    cabinet.set_bot_username("velmora_test_bot");
    press_and_wait_for_the_first_poll();
    std::string ticket = cabinet.last_ticket();
    ASSERT_TRUE(page->h().wait_until([&] { return !opened().empty(); }, 10s));
    EXPECT_EQ(opened(), "https://t.me/velmora_test_bot?start=webauth_" + ticket + "\n");
    auto poll = cabinet.requests_to(kPoll).front();
    EXPECT_EQ(nlohmann::json::parse(poll.body), (nlohmann::json{{"token", ticket}}));
    EXPECT_FALSE(poll.has_header("authorization"));

    // A second press during the wait starts nothing.
    page->h().click("#telegramButton");
    page->js("document.getElementById('telegramButton').click(), 0");
    // Two more polls: at least one of them was sent after both presses.
    std::size_t seen = polls();
    ASSERT_TRUE(page->h().wait_until([&] { return polls() >= seen + 2; }, 10s));
    EXPECT_EQ(cabinet.requests_to("/api/cabinet/auth/deeplink/request").size(), 1u);

    cabinet.set_ticket(ticket, support::TicketState::confirmed, kEmail);
    ASSERT_TRUE(page->wait_shown("home", true, 10s));
    EXPECT_TRUE(page->stored("vm_refresh").is_string());
    // The wait ends once enter() has loaded the account.
    EXPECT_TRUE(page->h().wait_until([&] { return page->js("!polling").get<bool>() && !page->disabled("telegramButton"); }));
    EXPECT_EQ(opened(), "https://t.me/velmora_test_bot?start=webauth_" + ticket + "\n");
}

// A reload of the page (it reloads itself at a logout; the web view's own menu had "Reload")
// ended the wait without a word, and the person's confirmation in Telegram then signed nobody
// in. The page that comes back waits on for the same ticket, and opens no second bot link.
TEST_F(TelegramLogin, AReloadDuringTheWaitResumesIt) {
    press_and_wait_for_the_first_poll();
    const std::string ticket = cabinet.last_ticket();
    struct Case {
        const char* name;
        std::function<void()> reload;
    } cases[] = {
        {"the web view reloaded", [&] { webkit_web_view_reload(page->h().web_view()); page->h().wait_for_load(); }},
        {"the page reloaded", [&] { page->reload(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.reload();
        ASSERT_TRUE(page->wait_text("authMessage", kConfirm, 5s));
        EXPECT_EQ(page->box("authMessage").second, "msg info");
        EXPECT_TRUE(page->disabled("telegramButton"));
        const std::size_t seen = polls();
        ASSERT_TRUE(page->h().wait_until([&] { return polls() >= seen + 1; }, 10s));
        EXPECT_EQ(polled_tickets(seen), std::set<std::string>{ticket});
    }
    EXPECT_EQ(tickets(), 1u);
    ASSERT_TRUE(opener.wait_idle());
    EXPECT_EQ(opener.urls().size(), 1u) << opened();

    cabinet.set_ticket(ticket, support::TicketState::confirmed, kEmail);
    ASSERT_TRUE(page->wait_shown("home", true, 10s));
    EXPECT_TRUE(page->stored("vm_refresh").is_string());
    ASSERT_TRUE(wait_ended());
    // The wait is over: a page reloaded now waits for nothing.
    const std::size_t at_end = polls();
    page->reload();
    page->h().spin(2500ms);
    EXPECT_EQ(polls(), at_end);
    EXPECT_FALSE(page->js("polling").get<bool>());
}

// A wait that comes back after a reload keeps its ticket's time, and says when it is up.
TEST_F(TelegramLogin, AResumedWaitEndsWhenItsTicketsTimeIsUp) {
    cabinet.set_ticket_lifetime(6);
    press_and_wait_for_the_first_poll();
    page->reload();
    ASSERT_TRUE(page->wait_text("authMessage", kConfirm, 5s));
    ASSERT_TRUE(page->wait_text("authMessage", kExpired, 15s)) << page->text("authMessage");
    EXPECT_EQ(page->box("authMessage").second, "msg err");
    ASSERT_TRUE(wait_ended());
    EXPECT_LE(polls(), 4u);
    EXPECT_EQ(tickets(), 1u);
}

TEST_F(TelegramLogin, ATicketOfSixSecondsIsPolledAtMostThreeTimes) {
    cabinet.set_ticket_lifetime(6);
    press_and_wait_for_the_first_poll();
    ASSERT_TRUE(page->wait_text("authMessage", kExpired, 15s)) << page->text("authMessage");
    EXPECT_EQ(page->box("authMessage").second, "msg err");
    EXPECT_LE(polls(), 3u);
    EXPECT_GE(polls(), 2u);
    EXPECT_FALSE(page->disabled("telegramButton"));
    ASSERT_TRUE(wait_ended());
    EXPECT_LE(polls(), 3u);
}

TEST_F(TelegramLogin, NotFoundAndServerErrorsKeepTheWaitAndGoneEndsIt) {
    poll_answer(support::CannedReply{404, R"({"detail":"Not Found"})"});
    press_and_wait_for_the_first_poll();
    poll_answer(support::CannedReply{500, ""});
    std::size_t seen = polls();
    ASSERT_TRUE(page->h().wait_until([&] { return polls() > seen + 1; }, 10s));
    EXPECT_TRUE(page->disabled("telegramButton"));
    EXPECT_EQ(page->box("authMessage").first, "Подтвердите вход в Telegram — я подожду.");

    poll_answer(support::CannedReply{410, R"({"detail":"Ticket expired"})"});
    ASSERT_TRUE(page->wait_text("authMessage", kExpired, 10s));
    std::size_t at_end = polls();
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(polls(), at_end);
    EXPECT_FALSE(page->disabled("telegramButton"));
    EXPECT_TRUE(page->shown("auth"));
}

TEST_F(TelegramLogin, AnEmptyConfirmationEndsTheWait) {
    poll_answer(support::CannedReply{200, ""});
    page->click("#telegramButton");
    ASSERT_TRUE(page->wait_text("authMessage", "Сервер вернул пустой ответ.", 10s));
    EXPECT_EQ(polls(), 1u);
    EXPECT_TRUE(page->stored("vm_access").is_null());
    EXPECT_FALSE(page->disabled("telegramButton"));
}

TEST_F(TelegramLogin, ATicketWithoutABotNameOpensNothing) {
    cabinet.set_bot_username("");
    page->click("#telegramButton");
    ASSERT_TRUE(page->wait_text("authMessage", "Сервер не вернул имя бота."));
    // The press has run its course (no wait began), and every opener started has finished.
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(opener.wait_idle());
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(opened(), "");
    EXPECT_FALSE(page->disabled("telegramButton"));
}

// Each press of a burst used to fetch a ticket of its own, open its own bot link and start a
// wait of its own beside the first: the login counted as running only once the ticket was
// back. A later press during the wait is covered above.
TEST_F(TelegramLogin, ABurstOfPressesStartsOneLogin) {
    slow_tickets(400);
    note_presses();
    auto focus = [&] { page->js("document.getElementById('telegramButton').focus(), 0"); };
    struct Case {
        const char* name;
        int presses;
        std::function<void()> press;
    } cases[] = {
        {"a double click", 2, [&] { page->h().double_click("#telegramButton"); }},
        {"a triple click", 3, [&] { page->h().triple_click("#telegramButton"); }},
        {"Return twice", 2, [&] { focus(); page->h().press_key("Return"); page->h().press_key("Return"); }},
        {"Space twice", 2, [&] { focus(); page->h().press_key("space"); page->h().press_key("space"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t tickets_before = tickets(), polls_before = polls(), opened_before = opener.urls().size();
        page->js("window.pressedOn = [], 0");
        const auto started = std::chrono::steady_clock::now();
        c.press();
        ASSERT_TRUE(page->h().wait_until([&] { return pressed_on().size() >= std::size_t(c.presses); }))
            << "the presses did not arrive";
        EXPECT_EQ(pressed_on(), std::vector<std::string>(c.presses, "telegramButton"));
        ASSERT_TRUE(page->wait_text("authMessage", kConfirm));
        ASSERT_TRUE(page->h().wait_until([&] { return polls() >= polls_before + 2; }, 15s));
        const std::size_t polled = polls() - polls_before;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // One wait polls at most once every 2 s; a second beside it doubles that.
        EXPECT_LE(2.0 * polled, elapsed) << polled << " polls within " << elapsed << " s";
        EXPECT_EQ(tickets() - tickets_before, 1u);
        EXPECT_EQ(polled_tickets(polls_before), std::set<std::string>{cabinet.last_ticket()});
        ASSERT_TRUE(opener.wait_idle());
        EXPECT_EQ(opener.urls().size() - opened_before, 1u) << opened();
        expire_tickets(polls_before);
    }
}

// A start that ends before the wait (the ticket refused, or one without a bot name) ends the
// login: a burst there sends one request too, and the next press tries again.
TEST_F(TelegramLogin, AFailedStartLetsTheNextPressTryAgain) {
    struct Case {
        const char* name;
        std::function<void()> fail, mend;
        std::string text;
    } cases[] = {
        {"the ticket refused",
         [&] { ticket_answer(support::CannedReply{503, R"({"detail":"Бот недоступен"})", "application/json", 400}); },
         [&] { ticket_answer(std::nullopt); }, "Бот недоступен"},
        {"no bot name", [&] { slow_tickets(400); cabinet.set_bot_username(""); },
         [&] { cabinet.set_bot_username("velmora_test_bot"); }, "Сервер не вернул имя бота."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        const std::size_t before = tickets(), polls_before = polls();
        page->h().double_click("#telegramButton");
        ASSERT_TRUE(page->wait_text("authMessage", c.text));
        EXPECT_EQ(page->box("authMessage").second, "msg err");
        ASSERT_TRUE(wait_ended());
        page->h().spin(600ms);  // a second request, had there been one, is back by now
        EXPECT_EQ(tickets(), before + 1);
        EXPECT_FALSE(page->disabled("telegramButton"));

        c.mend();
        page->click("#telegramButton");
        ASSERT_TRUE(page->wait_text("authMessage", kConfirm));
        EXPECT_EQ(tickets(), before + 2);
        ASSERT_TRUE(page->h().wait_until([&] { return polls() > polls_before; }, 10s));
        expire_tickets(polls_before);
    }
    ASSERT_TRUE(opener.wait_idle());
    EXPECT_EQ(opener.urls().size(), 2u) << opened();
}

// The press empties the message box above the button; the button used to jump up by the
// box's height under the pointer, and a double click's second press landed on what came up
// in its place.
TEST_F(TelegramLogin, APressUnderAMessageLeavesTheButtonWhereItWas) {
    const std::string refused = "Не удалось связаться с ботом. Попробуйте войти по почте или немного позже.";
    ticket_answer(support::CannedReply{503, nlohmann::json{{"detail", refused}}.dump()});
    page->click("#telegramButton");
    ASSERT_TRUE(page->wait_text("authMessage", refused));
    ASSERT_TRUE(wait_ended());
    ticket_answer(std::nullopt);
    slow_tickets(3000);
    note_presses();

    const nlohmann::json before = button_box();
    const std::size_t tickets_before = tickets();
    page->h().double_click("#telegramButton");
    ASSERT_TRUE(page->h().wait_until([&] { return pressed_on().size() >= 2; })) << "the presses did not arrive";
    // The ticket is still on its way: the box is emptied, and the button has not moved.
    EXPECT_EQ(tickets(), tickets_before + 1);
    EXPECT_EQ(page->text("authMessage"), "");
    EXPECT_EQ(page->js("getComputedStyle(document.getElementById('authMessage')).visibility"), "hidden");
    EXPECT_EQ(button_box(), before);
    EXPECT_EQ(pressed_on(), (std::vector<std::string>{"telegramButton", "telegramButton"}));
    EXPECT_EQ(page->js("document.activeElement.id"), "telegramButton");

    ASSERT_TRUE(page->wait_text("authMessage", kConfirm));
    EXPECT_EQ(page->box("authMessage").second, "msg info");
    EXPECT_EQ(page->js("getComputedStyle(document.getElementById('authMessage')).visibility"), "visible");
    page->h().spin(600ms);
    EXPECT_EQ(tickets(), tickets_before + 1);
    ASSERT_TRUE(opener.wait_idle());
    EXPECT_EQ(opener.urls().size(), 1u) << opened();
}

}  // namespace
