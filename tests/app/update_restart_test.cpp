// The whole restart of an AppImage-style installation: the program (with its single-instance
// guard) installs a newer, correctly signed version over its own file and starts it; the new
// version comes up as the first instance instead of handing over to the one that is ending.
// A restart whose new program cannot be started leaves the running instance as it was.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/second_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;

using support::wait_for;
using ::testing::HasSubstr;

TEST(UpdateRestart, TheNewVersionStartsAsTheFirstInstance) {
    support::TestCa& ca = support::update_keys().ca;
    support::MinisignKey& key = support::update_keys().key;
    support::UpdateServer server(ca);
    support::TempDir dir{"velmora-appimage"}, data{"velmora-data"};
    std::filesystem::path appimage = dir / "Velmora.AppImage";
    std::filesystem::path marker = dir.path().parent_path() / (dir.path().filename().string() + ".started");
    std::filesystem::path log = data / "ru.qelvar.vpn" / "app.log";

    // The running "AppImage" is the program itself.
    std::filesystem::copy_file(UPDATE_PROBE, appimage);
    // The new version notes that it ran and becomes the program again, this time without
    // asking for an update.
    const std::string next = "#!/bin/sh\necho $$ > '" + marker.string() + "'\nunset PROBE_INSTALL\nexec '" +
                             std::string(UPDATE_PROBE) + "'\n";
    std::string url = server.file("Velmora-1.3.0.AppImage", {.body = next, .piece = 8});
    server.manifest(support::UpdateServer::release("1.3.0", url, key.sign(next)));

    support::Program old(appimage, {{}, {},
                                    {{"XDG_DATA_HOME", data.path().string()},
                                     {"APPIMAGE", appimage.string()},
                                     {"SSL_CERT_FILE", ca.certificate().string()},
                                     {"PROBE_ENDPOINT", server.endpoint()},
                                     {"PROBE_PUBKEY", key.public_key()},
                                     {"PROBE_INSTALL", "1"}}});
    // The old instance ends by itself once the new one is started.
    EXPECT_EQ(old.wait(30s), 0);
    ASSERT_TRUE(wait_for([&] { return !support::read_file(marker).empty(); }, 10s));
    pid_t pid = std::stoi(support::read_file(marker));
    // The new one sets up (a start that handed over would write no banner) and holds the name.
    bool up = wait_for([&] { return support::count_of(support::read_file(log), "--- запуск 1.2.1 ---") == 2; }, 30s);
    EXPECT_TRUE(up) << support::read_file(log);
    EXPECT_TRUE(wait_for([] { return support::single_instance_owned(); }, 10s));
    EXPECT_EQ(kill(pid, 0), 0);  // still running
    EXPECT_EQ(support::count_of(support::read_file(log), "обновления: ставим 1.3.0\n"), 1);

    EXPECT_EQ(support::read_file(appimage), next);
    struct stat st {};
    stat(appimage.c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }, 10s));
    std::filesystem::remove(marker);
}

// The update is installed, but the new program does not start: the AppImage's directory is
// mounted noexec, or the signed file is nothing the kernel runs. The instance keeps running,
// and keeps the instance lock and the single-instance name it gave up for the restart, so
// that a later start hands over to it instead of cleaning up under it (ending its core,
// switching its proxy off) and running beside it.
TEST(UpdateRestart, ANewProgramThatDoesNotStartLeavesTheInstanceInCharge) {
    struct Case {
        const char* what;
        bool noexec;
        std::string next;
    } cases[] = {
        {"the AppImage's directory is mounted noexec", true, "#!/bin/sh\nexit 0\n"},
        {"the new file is no program", false, "no program, only text\n"},
    };
    support::TestCa& ca = support::update_keys().ca;
    support::MinisignKey& key = support::update_keys().key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir{"velmora-program"}, place{"velmora-appimage"}, data{"velmora-data"};
        std::optional<support::NoexecDir> noexec;
        if (c.noexec) noexec.emplace(place.path());
        // The program runs from a directory of its own; the file it updates, and restarts
        // from, is the one APPIMAGE names.
        const std::filesystem::path program = dir / "velmora", appimage = place / "Velmora.AppImage";
        const std::filesystem::path output = dir / "output.txt", log = data / "ru.qelvar.vpn" / "app.log";
        std::filesystem::copy_file(UPDATE_PROBE, program);
        std::filesystem::copy_file(UPDATE_PROBE, appimage);
        support::UpdateServer server(ca);
        server.manifest(support::UpdateServer::release("1.3.0", server.file("Velmora-1.3.0.AppImage", {.body = c.next}),
                                                       key.sign(c.next)));
        support::Program::Options options{{}, {},
                                          {{"XDG_DATA_HOME", data.path().string()},
                                           {"APPIMAGE", appimage.string()},
                                           {"SSL_CERT_FILE", ca.certificate().string()},
                                           {"PROBE_ENDPOINT", server.endpoint()},
                                           {"PROBE_PUBKEY", key.public_key()}},
                                          output};
        auto installing = options;
        installing.env.emplace_back("PROBE_INSTALL", "1");
        support::Program old(program, installing);
        ASSERT_TRUE(wait_for([&] { return support::read_file(output).find("install_update answered: ") !=
                                          std::string::npos; }, 30s))
            << support::read_file(output) << support::read_file(log);
        EXPECT_THAT(support::read_file(output), HasSubstr("install_update answered: не удалось поставить обновление: "));
        EXPECT_EQ(support::read_file(appimage), c.next);
        ASSERT_TRUE(old.running());

        EXPECT_TRUE(support::single_instance_owned()) << "the single-instance name was not taken back";
        struct stat lock {};
        ASSERT_EQ(stat((data / "ru.qelvar.vpn" / "instance.lock").c_str(), &lock), 0);
        EXPECT_EQ(support::inodes_locked_by({old.pid()})[old.pid()].count(lock.st_ino), 1u)
            << "the instance lock was not taken back";

        options.output = dir / "later.txt";
        support::Program later(program, options);
        EXPECT_EQ(later.wait(support::scaled(30s)), std::optional<int>(0)) << "a later start did not hand over";
        EXPECT_EQ(support::count_of(support::read_file(log), "--- запуск 1.2.1 ---"), 1) << support::read_file(log);
        EXPECT_TRUE(old.running());
    }
}

}  // namespace
