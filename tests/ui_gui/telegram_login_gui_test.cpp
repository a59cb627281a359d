// Signing in through the cabinet's Telegram bot in the real program: the bot link handed to
// the desktop's opener (a stand-in xdg-open on the PATH that records its argument), the poll
// every 2 s against the fake cabinet, and every way the wait ends.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/fake_cabinet.hpp"
#include "support/temp_dir.hpp"
#include "tests/ui_gui/program_page.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kEmail = "user@example.test";
const char* const kExpired = "Время авторизации истекло, попробуйте ещё раз.";
const char* const kPoll = "/api/cabinet/auth/deeplink/poll";

class TelegramLogin : public ::testing::Test {
protected:
    TelegramLogin() {
        support::write_script(bin / "xdg-open", "printf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
        setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
        cabinet.add_account(kEmail, "secret12");
        page = std::make_unique<page_test::ProgramPage>(page_test::Start{.storage = {{"vm_base", cabinet.base()}}});
    }
    ~TelegramLogin() override {
        page.reset();
        setenv("PATH", old_path.c_str(), 1);
    }

    std::filesystem::path opened_file() const { return bin / "opened.txt"; }
    std::string opened() {
        std::error_code ec;
        return std::filesystem::exists(opened_file(), ec) ? support::read_file(opened_file()) : "";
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

    std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    support::TempDir bin{"velmora-opener"};
    support::FakeCabinet cabinet;
    std::unique_ptr<page_test::ProgramPage> page;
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
    page->h().spin(300ms);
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
    page->h().spin(2500ms);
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
    page->h().spin(2500ms);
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
    page->h().spin(2500ms);
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(opened(), "");
    EXPECT_FALSE(page->disabled("telegramButton"));
}

}  // namespace
