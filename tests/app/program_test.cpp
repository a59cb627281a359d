// The real executable starts, runs setup_app (its banner appears) and keeps running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

TEST(Program, StartsAndWritesTheBanner) {
    std::filesystem::path log = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "ru.qelvar.vpn" / "app.log";
    char* argv[] = {const_cast<char*>(VELMORA_PROGRAM), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VELMORA_PROGRAM, nullptr, nullptr, argv, environ), 0);
    std::string text;
    for (int i = 0; i < 300 && text.find("ядро ищем в ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = support::read_file(log);
    }
    EXPECT_EQ(text.rfind("--- запуск 1.2.1 ---\nядро ищем в ", 0), 0u) << text;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still running
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
}
