// The pure start-up choices and the status reply.
#include <array>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/setup_paths.hpp"
#include "shell/user_data_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::filesystem::path;

// The resource directory's core comes first, then the core next to the executable, then the fixed
// system directory. Each input given as nullopt drops its entry. A bare executable name with no
// directory drops its entry too.
TEST(CoreDir, CandidatesInOrder) {
    using Paths = std::vector<path>;
    EXPECT_EQ(app::core_dir_candidates(path("/opt/res"), path("/opt/bin/velmora-vpn")),
              (Paths{"/opt/res/core", "/opt/bin/core", "/usr/lib/velmora-vpn/core"}));
    EXPECT_EQ(app::core_dir_candidates(std::nullopt, path("/opt/bin/velmora-vpn")),
              (Paths{"/opt/bin/core", "/usr/lib/velmora-vpn/core"}));
    EXPECT_EQ(app::core_dir_candidates(path("/opt/res"), std::nullopt), (Paths{"/opt/res/core", "/usr/lib/velmora-vpn/core"}));
    EXPECT_EQ(app::core_dir_candidates(std::nullopt, path("velmora-vpn")), (Paths{"/usr/lib/velmora-vpn/core"}));
}

// choose_core_dir asks exists for each candidate's xray in order and returns the first hit, or the
// first candidate when none has one. Here the order goes res, then sys, exe and res again, and
// finally exe: std::filesystem::exists follows the link, so the dangling link counts as missing.
TEST(CoreDir, FirstCandidateWithXrayWinsElseTheFirst) {
    support::TempDir t;
    path res = t / "res", exe = t / "bin", sys = t / "sys";
    std::vector<path> candidates{res, exe, sys};
    for (const auto& d : candidates) std::filesystem::create_directories(d);
    auto exists = [](const path& p) { return std::filesystem::exists(p); };
    EXPECT_EQ(app::choose_core_dir(candidates, exists), res);  // none holds xray
    support::write_file(sys / "xray", "");
    EXPECT_EQ(app::choose_core_dir(candidates, exists), sys);
    support::write_file(exe / "xray", "");
    EXPECT_EQ(app::choose_core_dir(candidates, exists), exe);
    std::filesystem::create_directories(res / "xray");  // a directory counts too
    EXPECT_EQ(app::choose_core_dir(candidates, exists), res);
    std::filesystem::remove(res / "xray");
    std::filesystem::create_symlink(t / "missing", res / "xray");  // a dangling link does not
    EXPECT_EQ(app::choose_core_dir(candidates, exists), exe);
}

// The XDG value is used only when it is an absolute path. Otherwise the data directory comes from
// a non-empty HOME plus .local/share, then from the passwd home. When the passwd home is absent or
// empty, the result is ".".
TEST(LogDir, Rules) {
    const std::optional<std::string> pw = "/home/pw";
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> passwd;
        path expected;
    } cases[] = {
        {"/data", "/home/u", pw, "/data/ru.qelvar.vpn"},
        {"relative", "/home/u", pw, "/home/u/.local/share/ru.qelvar.vpn"},
        {"", "/home/u", pw, "/home/u/.local/share/ru.qelvar.vpn"},
        {nullptr, "/home/u", pw, "/home/u/.local/share/ru.qelvar.vpn"},
        {nullptr, "", pw, "/home/pw/.local/share/ru.qelvar.vpn"},
        {nullptr, nullptr, pw, "/home/pw/.local/share/ru.qelvar.vpn"},
        {"rel", nullptr, std::nullopt, "."},
        {nullptr, "", std::string(""), "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(shell::user_data_dir_for(c.xdg, c.home, c.passwd, "ru.qelvar.vpn"), c.expected);
    }
}

// The second line names the core directory it is given.
TEST(Banner, TwoLinesNamingTheCoreDir) {
    EXPECT_EQ(app::banner_lines("/usr/lib/velmora-vpn/core"),
              (std::array<std::string, 2>{"--- запуск 1.2.1 ---", "ядро ищем в /usr/lib/velmora-vpn/core"}));
}

// The cases map mode 0 and 2 to proxy and mode 1 and 3 to tun, and state 0, 1 and 2 to
// disconnected, connecting and connected. can_elevate copies the flag.
TEST(StatusReply, KeysInOrderAndValues) {
    struct Case {
        std::uint8_t mode, state;
        bool elevate;
        const char* json;
    } cases[] = {
        {0, 0, false, R"({"state":"disconnected","mode":"proxy","can_elevate":false})"},
        {1, 1, true, R"({"state":"connecting","mode":"tun","can_elevate":true})"},
        {3, 2, true, R"({"state":"connected","mode":"tun","can_elevate":true})"},
        {2, 0, false, R"({"state":"disconnected","mode":"proxy","can_elevate":false})"},
    };
    // status_reply takes mode, flag and state in that order, unlike Case's fields. Comparing the
    // dump text also checks that the keys keep the order state, mode, can_elevate.
    for (const auto& c : cases) EXPECT_EQ(app::status_reply({c.mode, c.elevate, c.state}).dump(), c.json);
}

}  // namespace
