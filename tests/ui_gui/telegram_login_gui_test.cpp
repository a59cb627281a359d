// Signing in through the cabinet's Telegram bot in the real program: the bot link handed to
// the desktop's opener (a stand-in xdg-open on the PATH that records its argument), the poll
// every 2 s against the fake cabinet, and every way the wait ends.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/fake_cabinet.hpp"
#include "support/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/program_page.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kEmail = "user@example.test";
const char* const kExpired = "Время авторизации истекло, попробуйте ещё раз.";
const char* const kPoll = "/api/cabinet/auth/deeplink/poll";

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
    // Presses the button and waits until the page is waiting for the confirmation.
    void press_and_wait_for_the_first_poll() {
        page->click("#telegramButton");
        ASSERT_TRUE(page->wait_text("authMessage", "Подтвердите вход в Telegram — я подожду."));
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

}  // namespace
