// The core process against the stand-in core (Debian's v2ray behind tests/support/xray) and
// small scripted cores that show exactly what the program handed them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core_config.hpp"
#include "engine/core_process.hpp"
#include "engine/log.hpp"
#include "support/odd_log_file.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

using namespace engine;
using support::read_file;
using support::TempDir;
using support::write_file;
using support::write_script;

namespace {

namespace fs = std::filesystem;

// Waits until the child has ended, without reaping it (it stays a zombie for the handle).
bool wait_until_exited(pid_t pid) {
    // The loop polls 200 times at 25 ms intervals, so it gives up after about five seconds and
    // returns false.
    for (int i = 0; i < 200; ++i) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so the Child handle or stop_core can still collect
        // it. si_pid is checked because, under WNOHANG, a child that is still running makes waitid
        // return 0 with an empty info.
        if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Returns true only when waitpid reports ECHILD, meaning the pid is no child of ours any more. A
// running child or an unreaped zombie gives 0 or its pid instead.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Each test gets fresh temporary directories: logs holds the core configuration, xray.log and
// app.log, and core_dir holds the scripted cores.
class CoreProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The log slot is initialised before its path is set, so app_log() reads exactly the lines
        // the code under test wrote during this test.
        log_path_slot_init();
        set_log_path(logs / "app.log");
    }
    std::string app_log() { return read_file(logs / "app.log"); }

    TempDir logs{"velmora-core-logs"};
    TempDir core_dir{"velmora-core-dir"};
};

}  // namespace

TEST_F(CoreProcess, StandInCoreOpensItsSocksPortAndTheWaitLogsIt) {
    std::uint16_t socks = support::free_loopback_port(), http = support::free_loopback_port();
    const fs::path config = logs / "xray-config.json";
    // Only the outbound comes from the server text. write_core_config receives the two ports and
    // saves the result at config.
    ASSERT_TRUE(write_core_config(R"({"outbounds":[{"protocol":"freedom"}]})", socks, http, config).ok());

    auto core = start_core(support::support_file("xray"), VELMORA_TEST_SUPPORT, config, logs.path());
    ASSERT_TRUE(core.ok()) << core.error();
    // The Child is moved into an optional because stop_core takes such a field and empties it.
    std::optional<Child> field(std::move(core.value()));

    Status waited = wait_core_port(socks, logs.path());
    EXPECT_TRUE(waited.ok()) << waited.error();
    // A successful wait logs exactly one line.
    EXPECT_EQ(app_log(), "ядро слушает порт\n");
    // The core's stdout goes to xray.log in the directory given as start_core's last argument.
    EXPECT_NE(read_file(logs / "xray.log").find("V2Ray"), std::string::npos) << "stdout goes to xray.log";

    pid_t pid = field->pid();
    // stop_core kills and reaps the child, so reaped() can then confirm that the pid is no longer
    // our child.
    stop_core(field);
    EXPECT_FALSE(field.has_value());
    EXPECT_TRUE(reaped(pid));
}

TEST_F(CoreProcess, CoreGetsItsArgumentsDirectoryEnvironmentAndStreams) {
    // The script reports its arguments, working directory, asset variable and whether HOME is set.
    // The cat checks that its stdin reaches end-of-file at once.
    write_script(core_dir / "xray",
                 "echo \"args:$*\"\n"
                 "echo \"cwd:$(pwd)\"\n"
                 "echo \"asset:$XRAY_LOCATION_ASSET\"\n"
                 "echo \"home:${HOME:+set}\"\n"
                 "echo to-stderr >&2\n"
                 "cat\n"
                 "echo stdin-closed\n");
    // Content left by an older run must be truncated: the expected log below starts with the args
    // line.
    write_file(logs / "xray.log", "output of an older core\n");
    write_file(logs / "xray-config.json", "{}");

    // A relative configuration path names the file in our own working directory, not in the
    // core's.
    const fs::path before = fs::current_path();
    // start_core runs while the working directory is logs, so the relative config path is resolved
    // there. The working directory is restored straight after, so later steps are unaffected.
    fs::current_path(logs.path());
    auto core = start_core(core_dir / "xray", core_dir.path(), "xray-config.json", logs.path());
    fs::current_path(before);
    ASSERT_TRUE(core.ok()) << core.error();
    auto status = core.value().wait();
    // Exit status 0 also shows that cat returned, which means the core's stdin gave end-of-file.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // pwd prints the resolved directory, so the expected cwd is canonical, while the asset
    // variable keeps core_dir as it was passed.
    const std::string canon_core = fs::canonical(core_dir.path()).string();
    // The expected text has no "to-stderr" line, so the core's stderr does not reach xray.log.
    EXPECT_EQ(read_file(logs / "xray.log"),
              "args:run -c " + (logs / "xray-config.json").string() + "\n" +
              "cwd:" + canon_core + "\n" +
              "asset:" + core_dir.path().string() + "\n" +
              "home:set\n"
              "stdin-closed\n");
}

TEST_F(CoreProcess, StartFailuresCarryTheSystemDescription) {
    // A script with no execute bit makes the exec fail with "Permission denied".
    write_file(core_dir / "not-executable", "#!/bin/sh\n");
    fs::permissions(core_dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    struct Case { fs::path exe; const char* want; };
    // Each expected text is the fixed prefix followed by the system's error description. A
    // directory used as the program also fails with "Permission denied".
    const Case cases[] = {
        {core_dir / "missing", "не удалось запустить ядро: No such file or directory"},
        {core_dir / "not-executable", "не удалось запустить ядро: Permission denied"},
        {core_dir.path(), "не удалось запустить ядро: Permission denied"},
    };
    for (const auto& c : cases) {
        auto core = start_core(c.exe, core_dir.path(), logs / "xray-config.json", logs.path());
        ASSERT_FALSE(core.ok()) << c.exe;
        EXPECT_EQ(core.error(), c.want) << c.exe;
    }
}

TEST_F(CoreProcess, UnwritableLogStillStartsTheCore) {
    write_script(core_dir / "xray", "echo hello\n");
    // The log directory does not exist, so xray.log cannot be opened. The core must still start
    // and run with its output discarded.
    auto core = start_core(core_dir / "xray", core_dir.path(), logs / "c.json", logs / "no-such-dir");
    ASSERT_TRUE(core.ok()) << core.error();
    auto status = core.value().wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Whatever else stands at xray.log, the core starts with its output going nowhere, the thing
// there stays as it was, and a later time-out quotes an empty tail.
TEST_F(CoreProcess, OnlyARegularXrayLogOfOursTakesTheCoresOutput) {
    write_script(core_dir / "xray", "echo hello\n");
    for (const auto& c : support::kOddFiles) {
        // Each odd file kind gets its own directory, so whatever one case leaves behind cannot
        // affect the next.
        TempDir odd_logs{"velmora-core-odd"};
        const fs::path log = odd_logs / "xray.log";
        support::place_odd_file(c.kind, log);
        std::optional<Result<Child>> core;
        // returns_in_time bounds start_core at five seconds, catching a start that blocks on
        // whatever stands at log.
        EXPECT_TRUE(support::returns_in_time(
            [&] { core.emplace(start_core(core_dir / "xray", core_dir.path(), logs / "c.json", odd_logs.path())); },
            std::chrono::seconds(5), log))
            << c.name << ": the start was held";
        ASSERT_TRUE(core->ok()) << c.name << ": " << core->error();
        auto status = core->value().wait();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name;
        // An empty string from odd_file_change means the thing at log is as it was placed.
        EXPECT_EQ(support::odd_file_change(c.kind, log), "") << c.name;

        // "unset" acts as a sentinel: if log_tail never returns, the check below fails instead of
        // passing on an empty default.
        std::string tail = "unset";
        EXPECT_TRUE(support::returns_in_time([&] { tail = log_tail(log); }, std::chrono::seconds(5), log))
            << c.name << ": the tail was held";
        EXPECT_EQ(tail, "") << c.name;
    }
}

// The three time-outs run side by side: each takes its full six seconds.
TEST_F(CoreProcess, CoresThatNeverListenTimeOutWithTheTailOfTheirOutput) {
    // 1. v2ray refusing a configuration it cannot load.
    TempDir v2_logs{"velmora-core-v2"};
    // No core listens on these ports, so each of the three waits has to run into its limit.
    support::ClosedPort v2_socks, v2_http, script_port, empty_port;
    std::uint16_t v2_port = v2_socks.port();
    const fs::path config = v2_logs / "xray-config.json";
    ASSERT_TRUE(write_core_config(R"({"outbounds":[{"protocol":"no-such-protocol"}]})", v2_port,
                                  v2_http.port(), config)
                    .ok());
    // The unknown protocol makes v2ray refuse the configuration after writing its banner and the
    // error to xray.log.
    auto v2 = start_core(support::support_file("xray"), VELMORA_TEST_SUPPORT, config, v2_logs.path());
    ASSERT_TRUE(v2.ok()) << v2.error();

    // 2. A core that writes CRLF lines, blank lines and spaces-only lines, then exits.
    TempDir script_logs{"velmora-core-script"};
    // log_tail drops the blank and whitespace-only lines, strips the CRs and keeps leading spaces.
    // The last four lines left are "  two", "three", "four" and "five".
    write_script(core_dir / "xray",
                 "printf 'one\\r\\n  two\\r\\n\\r\\nthree\\r\\n   \\r\\nfour\\r\\nfive\\r\\n\\t\\r\\n \\n'\n");
    // This script never reads its configuration, so the path can name a file that does not exist.
    auto scripted = start_core(core_dir / "xray", core_dir.path(), "unused.json", script_logs.path());
    ASSERT_TRUE(scripted.ok()) << scripted.error();

    // 3. No core output at all.
    TempDir empty_logs{"velmora-core-empty"};

    using clock = std::chrono::steady_clock;
    struct Timed {
        Status status;
        clock::time_point began, ended;
    };
    // Timing each wait lets the checks below confirm both the six-second limit and that the three
    // waits overlapped.
    auto timed = [](std::uint16_t port, fs::path dir) {
        auto began = clock::now();
        Status s = wait_core_port(port, dir);
        return Timed{std::move(s), began, clock::now()};
    };
    // std::launch::async forces a thread per wait. Deferred launch would run the waits one after
    // another inside get().
    auto f1 = std::async(std::launch::async, timed, v2_port, v2_logs.path());
    auto f2 = std::async(std::launch::async, timed, script_port.port(), script_logs.path());
    auto f3 = std::async(std::launch::async, timed, empty_port.port(), empty_logs.path());
    Timed t1 = f1.get(), t2 = f2.get(), t3 = f3.get();
    Status &s1 = t1.status, &s2 = t2.status, &s3 = t3.status;

    const std::string lead = "ядро не приняло конфиг сервера и не открыло порт.\n";
    // Each waited its full limit (a shorter wait would be the fault; a longer one is load),
    // and they ran side by side: all three had begun before the first one gave up.
    for (const Timed* t : {&t1, &t2, &t3}) {
        EXPECT_GE(t->ended - t->began, std::chrono::seconds(6)) << "the limit is six seconds";
        // Every wait beginning before each one ended holds only when they ran concurrently. Run
        // serially, the third wait would begin after the first one had ended.
        for (const Timed* u : {&t1, &t2, &t3}) EXPECT_LT(u->began, t->ended);
    }

    ASSERT_FALSE(s1.ok());
    std::string v2_tail = log_tail(v2_logs / "xray.log");
    // The error is the lead line followed by exactly the tail that log_tail reads from xray.log.
    EXPECT_EQ(s1.error(), lead + v2_tail);
    EXPECT_NE(v2_tail.find("no-such-protocol"), std::string::npos) << v2_tail;
    EXPECT_NE(v2_tail.find("V2Ray 4."), std::string::npos) << "four lines: the banner is among them";

    ASSERT_FALSE(s2.ok());
    EXPECT_EQ(s2.error(), lead + "  two\nthree\nfour\nfive");

    ASSERT_FALSE(s3.ok());
    // With no xray.log, the tail is empty and only the lead line remains.
    EXPECT_EQ(s3.error(), lead);

    const std::string log = app_log();
    // The tail is quoted within the one log line.
    EXPECT_NE(log.find("ядро не открыло порт. Хвост журнала:\\n  two\\nthree\\nfour\\nfive\n"), std::string::npos);
    // log_line applies the same escaping, so the v2ray tail can be matched whatever it contains.
    EXPECT_NE(log.find(log_line("ядро не открыло порт. Хвост журнала:\n" + v2_tail) + "\n"), std::string::npos);
    // The empty tail leaves the entry ending right after its escaped line break.
    EXPECT_NE(log.find("ядро не открыло порт. Хвост журнала:\\n\n"), std::string::npos);
    EXPECT_EQ(log.find("ядро слушает порт"), std::string::npos);
}

TEST_F(CoreProcess, StopCoreKillsReapsAndEmptiesTheField) {
    std::optional<Child> none;
    // On an empty field, stop_core must return without touching any process.
    stop_core(none);
    EXPECT_FALSE(none.has_value());

    // exec makes sleep the child itself, so killing the pid ends the process that would otherwise
    // run for 30 seconds.
    write_script(core_dir / "sleeper", "exec sleep 30\n");
    auto running = start_core(core_dir / "sleeper", core_dir.path(), "c.json", logs.path());
    ASSERT_TRUE(running.ok());
    std::optional<Child> field(std::move(running.value()));
    pid_t pid = field->pid();
    auto t0 = std::chrono::steady_clock::now();
    stop_core(field);
    // Ending well under the sleep time shows the core is killed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(field.has_value());
    EXPECT_TRUE(reaped(pid));

    write_script(core_dir / "quick", "exit 0\n");
    auto quick = start_core(core_dir / "quick", core_dir.path(), "c.json", logs.path());
    ASSERT_TRUE(quick.ok());
    field.emplace(std::move(quick.value()));
    pid = field->pid();
    // The child has ended but is not reaped, so stop_core has to handle a zombie.
    ASSERT_TRUE(wait_until_exited(pid));
    stop_core(field);
    EXPECT_FALSE(field.has_value());
    EXPECT_TRUE(reaped(pid));
}

TEST(LogTail, KeepsTheLastFourNonBlankLines) {
    struct Case { const char* name; std::string content; std::string want; };
    // Each want holds up to four trailing non-blank lines joined by a line feed, with no final
    // line feed. For example, "1\n2\n3\n4\n5\n6\n" gives "3\n4\n5\n6".
    const Case cases[] = {
        {"empty", "", ""},
        {"only blank lines", "\n \n\t\n\r\n", ""},
        {"fewer than four", "a\nb\n", "a\nb"},
        {"last line without line feed", "a\nb\nc\nd\ne", "b\nc\nd\ne"},
        {"more than four", "1\n2\n3\n4\n5\n6\n", "3\n4\n5\n6"},
        {"blank tail lines skipped", "1\n2\n3\n4\n5\n\n   \n\t\n", "2\n3\n4\n5"},
        {"crlf", "a\r\nb\r\nc\r\n", "a\nb\nc"},
        {"leading spaces kept", "  x\n\ty\n", "  x\n\ty"},
        {"unicode white space is blank", "a\n\xC2\xA0\xE3\x80\x80\n\xE2\x80\xA8\nb\n", "a\nb"},
        {"cyrillic kept", "ошибка\n", "ошибка"},
        {"invalid utf-8 gives nothing", "a\nb\xFF\n", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir / "x.log", c.content);
        EXPECT_EQ(log_tail(dir / "x.log"), c.want) << c.name;
    }
    // A missing file and a directory both read as an empty tail.
    EXPECT_EQ(log_tail(dir / "missing.log"), "");
    EXPECT_EQ(log_tail(dir.path()), "") << "a directory";
}

TEST(KeepLast, LastElementsInOrder) {
    using V = std::vector<int>;
    // keep_last keeps at most n trailing elements in their order. Fewer than n elements are kept
    // whole, and n of 0 gives an empty result.
    EXPECT_EQ(keep_last(V{}, 4), V{});
    EXPECT_EQ(keep_last(V{1, 2, 3}, 4), (V{1, 2, 3}));
    EXPECT_EQ(keep_last(V{1, 2, 3, 4}, 4), (V{1, 2, 3, 4}));
    EXPECT_EQ(keep_last(V{1, 2, 3, 4, 5, 6}, 4), (V{3, 4, 5, 6}));
    EXPECT_EQ(keep_last(V{1, 2}, 0), V{});
}

TEST(LogFileStdio, CreatesOrEmptiesTheFileElseTheNullDevice) {
    TempDir dir;
    // Under umask 022 a file would normally be readable by others. The 600 expected below shows
    // that log_file_stdio sets the mode itself.
    const mode_t old = ::umask(022);
    Stdio fresh = log_file_stdio(dir / "new.log");
    ::umask(old);
    ASSERT_EQ(fresh.kind(), Stdio::Kind::File);
    EXPECT_EQ(support::mode_of(dir / "new.log"), "600") << "the core's log is the person's alone, whatever the umask";

    write_file(dir / "old.log", "previous run\n");
    // An existing 0644 file must be emptied and narrowed to 600 when it is reused.
    fs::permissions(dir / "old.log", fs::perms(0644));
    Stdio again = log_file_stdio(dir / "old.log");
    ASSERT_EQ(again.kind(), Stdio::Kind::File);
    EXPECT_EQ(read_file(dir / "old.log"), "");
    EXPECT_EQ(support::mode_of(dir / "old.log"), "600") << "an earlier version's log is narrowed";

    // A missing parent directory yields the null device rather than an error.
    EXPECT_EQ(log_file_stdio(dir / "missing-dir" / "x.log").kind(), Stdio::Kind::Null);

    // A link at the name is not followed, dangling or not: the child's output goes nowhere.
    write_file(dir / "target", "someone else's");
    fs::create_symlink(dir / "target", dir / "linked.log");
    EXPECT_EQ(log_file_stdio(dir / "linked.log").kind(), Stdio::Kind::Null);
    // The target keeps its text, which shows that the link was not followed for truncation.
    EXPECT_EQ(read_file(dir / "target"), "someone else's");
    fs::create_symlink(dir / "made-through-the-link", dir / "dangling.log");
    EXPECT_EQ(log_file_stdio(dir / "dangling.log").kind(), Stdio::Kind::Null);
    // Following a dangling link would have created its target, so the target's absence shows that
    // nothing was made through it.
    EXPECT_FALSE(fs::exists(dir / "made-through-the-link"));
}
