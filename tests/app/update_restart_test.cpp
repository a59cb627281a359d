// The whole restart of an AppImage-style installation: the program (with its single-instance
// guard) installs a newer, correctly signed version over its own file and starts it; the new
// version comes up as the first instance instead of handing over to the one that is ending.
// A restart whose new program cannot be started leaves the running instance as it was.
// And a download cut by the program's end: by the quit, or by kill -9, whose partial file
// the next start removes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

// What the probe needs to look for, fetch and check an update for the AppImage at
// `appimage`, with its data under `data`.
std::vector<std::pair<std::string, std::string>> probe_env(const support::TempDir& data,
                                                           const std::filesystem::path& appimage,
                                                           const support::UpdateServer& server) {
    return {{"XDG_DATA_HOME", data.path().string()},
            {"APPIMAGE", appimage.string()},
            {"SSL_CERT_FILE", support::update_keys().ca.certificate().string()},
            {"PROBE_ENDPOINT", server.endpoint()},
            {"PROBE_PUBKEY", support::update_keys().key.public_key()}};
}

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

    auto env = probe_env(data, appimage, server);
    env.emplace_back("PROBE_INSTALL", "1");
    support::Program old(appimage, {{}, {}, env});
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
        support::Program::Options options{{}, {}, probe_env(data, appimage, server), output};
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

// The files beside the AppImage, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A partial download beside the AppImage, once it holds `at_least` bytes.
std::optional<std::filesystem::path> partial_download(const std::filesystem::path& dir, std::uintmax_t at_least) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        std::error_code ec;
        if (name.starts_with(".Velmora.AppImage.update-") && std::filesystem::file_size(e.path(), ec) >= at_least)
            return e.path();
    }
    return std::nullopt;
}

class UpdateCut : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(UPDATE_PROBE, appimage);
        // 64 KiB arrive, then the server sends nothing more until the test ends.
        std::string body(10 << 20, 'x');
        std::string url = server.file("Velmora-1.3.0.AppImage", {.body = body, .piece = 16384, .hold = gate,
                                                                  .hold_at = 65536});
        server.manifest(support::UpdateServer::release("1.3.0", url, key.sign(body)));
    }
    void TearDown() override { gate->open(); }

    std::unique_ptr<support::Program> start(bool install, const std::filesystem::path& quit_when = {}) {
        auto env = probe_env(data, appimage, server);
        if (install) env.emplace_back("PROBE_INSTALL", "1");
        if (!quit_when.empty()) env.emplace_back("PROBE_QUIT_WHEN", quit_when.string());
        return std::make_unique<support::Program>(appimage, support::Program::Options{{}, {}, env});
    }
    int banners() { return support::count_of(support::read_file(data / "ru.qelvar.vpn" / "app.log"), "--- запуск"); }

    support::TestCa& ca = support::update_keys().ca;
    support::MinisignKey& key = support::update_keys().key;
    std::shared_ptr<support::Gate> gate = std::make_shared<support::Gate>();
    support::UpdateServer server{ca};
    support::TempDir dir{"velmora-appimage"}, data{"velmora-data"}, flags{"velmora-flags"};
    std::filesystem::path appimage = dir / "Velmora.AppImage";
};

// "Выйти полностью" during a download: the program ends, and so does the download's file.
TEST_F(UpdateCut, TheQuitDuringADownloadLeavesNoPartialFile) {
    auto program = start(true, flags / "quit");
    ASSERT_TRUE(wait_for([&] { return partial_download(dir.path(), 65536).has_value(); }, 30s)) << "no download";
    support::write_file(flags / "quit", "");
    EXPECT_EQ(program->wait(30s), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Velmora.AppImage"});
}

// kill -9 leaves the partial file; the next start removes it, and only what a download of
// this AppImage names so and no live download holds.
TEST_F(UpdateCut, TheStartRemovesThePartialFileAKilledRunLeft) {
    auto program = start(true);
    std::optional<std::filesystem::path> left;
    ASSERT_TRUE(wait_for([&] { return (left = partial_download(dir.path(), 65536)).has_value(); }, 30s));
    kill(program->pid(), SIGKILL);
    EXPECT_EQ(program->wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(*left));

    // Not ours to remove: other names, other kinds of file, and a download under way.
    const std::vector<std::string> strangers = {
        ".Velmora.AppImage.update-ab12",    ".Velmora.AppImage.update-abc1234", ".Velmora.AppImage.update-ab-12_",
        ".Other.AppImage.update-ABC123",     "Velmora.AppImage.update-ABC123",   ".Velmora.AppImage.update-",
        ".Velmora.AppImage.update-HELD01"};
    for (const auto& name : strangers) support::write_file(dir / name, "keep");
    std::filesystem::create_directory(dir / ".Velmora.AppImage.update-DIR123");
    std::filesystem::create_symlink("Velmora.AppImage", dir / ".Velmora.AppImage.update-LNK123");
    int held = open((dir / ".Velmora.AppImage.update-HELD01").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    program = start(false);
    ASSERT_TRUE(wait_for([&] { return banners() == 2; }, 30s));
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(*left); }, 10s)) << *left << " stays";
    std::vector<std::string> want = strangers;
    want.insert(want.end(), {".Velmora.AppImage.update-DIR123", ".Velmora.AppImage.update-LNK123", "Velmora.AppImage"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir.path()), want);
    close(held);
    program->terminate();
    EXPECT_TRUE(program->wait(10s).has_value());
}

}  // namespace
