#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/log.hpp"
#include "engine/process.hpp"
#include "engine/running_instance.hpp"
#include "support/env_var.hpp"
#include "support/odd_log_file.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

using namespace engine;
using support::read_file;
using support::TempDir;
using support::write_file;
using support::write_script;

namespace {

namespace fs = std::filesystem;

bool ended_by(Child& child, int signal) {
    for (int i = 0; i < 200; ++i) {
        if (auto st = child.try_wait()) return WIFSIGNALED(*st) && WTERMSIG(*st) == signal;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

TEST(RunStdout, TrimsDecodesAndDropsBlankOutput) {
    struct Case { const char* script; std::optional<std::string> want; };
    const Case cases[] = {
        {"printf '  \\n \\n'", std::nullopt},
        {"printf '  x \\n'", std::string("x")},
        {"printf ''", std::nullopt},
        {"printf 'a'; exit 3", std::nullopt},
        {"printf '\\377ok'", std::string("\xEF\xBF\xBDok")},
        {"printf '\\302\\240\\343\\200\\200ok\\342\\200\\250\\n'", std::string("ok")},  // NBSP, ideographic space, LS
        {"printf ' a b \\n'", std::string("a b")},
        {"printf 'out'; printf 'err' >&2", std::string("out")},
        {"printf 'двa\\r\\n'", std::string("двa")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_stdout("/bin/sh", {"-c", c.script}), c.want) << c.script;
    }
    EXPECT_EQ(run_stdout("velmora-no-such-program", {}), std::nullopt);
}

TEST(RunOk, TrueOnlyForAStartedProgramThatExitedZero) {
    TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(run_ok("velmora-no-such-program", {}));
    EXPECT_FALSE(run_ok((dir / "not-executable").string(), {}));
    EXPECT_FALSE(run_ok((dir / "missing").string(), {}));
    EXPECT_TRUE(run_ok("true", {}));
    EXPECT_FALSE(run_ok("false", {}));
    EXPECT_FALSE(run_ok("/bin/sh", {"-c", "kill -9 $$"}));
    EXPECT_FALSE(run_ok("/bin/sh", {"-c", "exit 1"}));
    EXPECT_TRUE(run_ok("/bin/sh", {"-c", "test \"$1\" = 'a b;c'", "sh", "a b;c"})) << "no shell in between";
}

TEST(RunCaptured, StatusAndBothOutputsWhole) {
    auto run = run_captured("/bin/sh", {"-c", "printf 'o1'; printf 'e1' >&2; printf 'o2'; exit 7"});
    ASSERT_TRUE(run);
    EXPECT_TRUE(WIFEXITED(run->status));
    EXPECT_EQ(WEXITSTATUS(run->status), 7);
    EXPECT_EQ(run->out, "o1o2");
    EXPECT_EQ(run->err, "e1");
    EXPECT_FALSE(run_captured("velmora-no-such-program", {"x"}));
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotStall) {
    // Far beyond a pipe's buffer on both streams, with stderr written first: a reader that
    // drains only stdout would hang here.
    auto run = run_captured("/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->err.size(), 3000000u);
    EXPECT_EQ(run->out.size(), 2000000u);
}

TEST(RunCaptured, StdinIsTheNullDeviceAndNoDescriptorOfOursLeaks) {
    auto cat = run_captured("cat", {});
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->exited_zero());
    EXPECT_EQ(cat->out, "");

    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    auto fds = run_stdout("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(leaky);
    EXPECT_EQ(fds, std::string("0\n1\n2"));
}

TEST(IpJson, RealIpGivesParsedValue) {
    auto links = ip_json({"-j", "link", "show", "lo"});
    ASSERT_TRUE(links);
    ASSERT_TRUE(links->is_array());
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].value("ifname", ""), "lo");
}

TEST(IpJson, NothingUnlessOneJsonValue) {
    TempDir bin;
    struct Case { const char* body; bool parsed; };
    const Case cases[] = {
        {"echo '[{\"dev\":\"lo\"}]'", true},
        {"echo 'not json'", false},
        {"echo '[1] [2]'", false},
        {"echo '[1]'; exit 1", false},
        {"echo '   '", false},
        {"printf '[\"\\377\"]'", true},  // decoded with U+FFFD first, then valid JSON
        {"[ \"$*\" = '-j route show table' ] && echo '{}'", true},  // the four arguments in order
    };
    support::EnvVar path("PATH", (bin.path().string()).c_str());
    for (const auto& c : cases) {
        write_script(bin / "ip", std::string(c.body) + "\n");
        EXPECT_EQ(ip_json({"-j", "route", "show", "table"}).has_value(), c.parsed) << c.body;
    }
    fs::remove(bin / "ip");
    EXPECT_FALSE(ip_json({"-j", "link", "show", "lo"})) << "ip missing";
}

TEST(KillPattern, EscapesTheFifteenCharactersOnly) {
    struct Case { std::string path; std::string want; };
    const Case cases[] = {
        {"/usr/lib/velmora-vpn/core/xray", "^\\/usr\\/lib\\/velmora-vpn\\/core\\/xray"},
        {"\\.^$*+?()[]{}|/", "^\\\\\\.\\^\\$\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\/"},
        {"/tmp/a.b[1]/x", "^\\/tmp\\/a\\.b\\[1\\]\\/x"},
        {"a-b_c d~,#%&'\"`<>=!@:;", "^a-b_c d~,#%&'\"`<>=!@:;"},
        {"/дом/ядро", "^\\/дом\\/ядро"},
        {"", "^"},
    };
    for (const auto& c : cases) EXPECT_EQ(kill_pattern(c.path), c.want) << c.path;
}

// Copies of /bin/sleep in a directory whose name holds a dot and brackets. Unescaped, the
// pattern would also match the decoy, whose directory differs exactly where "." and "[1]"
// would match other characters.
TEST(KillByPattern, EndsTheProcessesStartedFromThePathAndNothingElse) {
    TempDir root{"velmora-kill"};
    fs::create_directories(root / "core.v1[1]");
    fs::create_directories(root / "coreXv11");
    const fs::path target = root / "core.v1[1]" / "xray";
    const fs::path same_prefix = root / "core.v1[1]" / "xray-helper";
    const fs::path decoy = root / "coreXv11" / "xray";
    for (const auto& p : {target, same_prefix, decoy}) fs::copy_file("/bin/sleep", p);

    auto start = [](const fs::path& exe) {
        auto child = new_command(exe.string()).arg("30").spawn();
        EXPECT_TRUE(child.ok());
        return std::move(child.value());
    };
    Child a = start(target), b = start(same_prefix), c = start(decoy);

    kill_by_pattern(target);

    EXPECT_TRUE(ended_by(a, SIGTERM));
    EXPECT_TRUE(ended_by(b, SIGTERM)) << "only the start of the command line is anchored";
    // Ended now by the test's own SIGKILL: a signal sent before it would have ended it first.
    EXPECT_FALSE(c.try_wait()) << "the decoy must still run";
    c.kill();
    EXPECT_TRUE(ended_by(c, SIGKILL)) << "the decoy was signalled";
}

// The quit cleans up with an empty core directory when it comes before set-up has chosen
// one, which makes the core's path the bare name "xray". Programs started by a bare name
// from PATH are someone else's (ours always start from a directory), so nothing may be
// signalled: here the stranger is a sleeper the test itself started that way.
TEST(KillByPattern, BareNameSignalsNothing) {
    TempDir dir{"velmora-bare"};
    fs::copy_file("/bin/sleep", dir / "xray");
    support::EnvVar path("PATH", (dir.path().string() + ":" + ::getenv("PATH")).c_str());
    auto started = new_command("xray").arg("30").spawn();
    ASSERT_TRUE(started.ok()) << started.error();
    Child stranger = std::move(started.value());

    kill_by_pattern(fs::path("xray"));
    kill_by_pattern(fs::path() / "xray");

    EXPECT_FALSE(stranger.try_wait()) << "a process started as plain \"xray\" must keep running";
    // Ended now by the test's own SIGKILL: a signal sent before it would have ended it first.
    stranger.kill();
    EXPECT_TRUE(ended_by(stranger, SIGKILL)) << "a process started as plain \"xray\" was signalled";
}

TEST(KillByPattern, NoMatchAndMissingPgrepAreQuiet) {
    TempDir dir;
    kill_by_pattern(dir / "nothing-runs-from-here");
    support::EnvVar path("PATH", (dir.path().string()).c_str());
    kill_by_pattern(dir / "nothing-runs-from-here");
}

TEST(KillByPattern, NeverSignalsItsOwnProcess) {
    // The probe runs from a private copy, so its own command line is the only one that
    // begins with the path.
    TempDir dir{"velmora-kill-self"};
    const fs::path probe = dir / "engine_probe";
    fs::copy_file(ENGINE_PROBE, probe);
    auto run = run_captured(probe.string(), {"kill-self"});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero()) << "status " << run->status;
    EXPECT_EQ(run->out, "alive\n");
}

TEST(RunningInstance, ReadsTheParentFromProcStatus) {
    struct Case { const char* text; std::optional<pid_t> want; };
    const Case cases[] = {
        {"Name:\txray\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\nPPid:\t17\nTracerPid:\t0\n", 17},
        {"PPid:\t1", 1},
        {"PPid:\t0\n", 0},
        // A name is free text: a line of it that looks like the field is not the field.
        {"Name:\tPPid:\t99\nPPid:\t5\n", 5},
        {"Name:\tx\n", std::nullopt},
        {"PPid:\t\n", std::nullopt},
        {"PPid:\t12ab\n", std::nullopt},
        {"PPid:\t-3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status_parent_pid(c.text), c.want) << c.text;
}

TEST(RunningInstance, ReadsTheRealUidFromProcStatus) {
    struct Case { const char* text; std::optional<uid_t> want; };
    const Case cases[] = {
        {"Name:\ttun2socks\nPPid:\t1\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n", 1000},
        // real, effective, saved, file system: the first one counts
        {"Uid:\t4242\t0\t0\t0\n", 4242},
        {"Uid:\t0\t0\t0\t0", 0},
        {"Name:\tUid:\t7\nUid:\t5\t5\t5\t5\n", 5},
        {"Uid:\t5", 5},
        {"Gid:\t5\t5\t5\t5\n", std::nullopt},
        {"Uid:\t\n", std::nullopt},
        {"Uid:\t12ab\t0\n", std::nullopt},
        {"Uid:\t-3\t0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status_real_uid(c.text), c.want) << c.text;
}

TEST(RunningInstance, ExecutablePathWithoutTheDeletedMark) {
    EXPECT_EQ(exe_path_without_deleted("/usr/bin/velmora-vpn (deleted)"), "/usr/bin/velmora-vpn");
    EXPECT_EQ(exe_path_without_deleted("/usr/bin/velmora-vpn"), "/usr/bin/velmora-vpn");
    EXPECT_EQ(exe_path_without_deleted("/opt/a (deleted) (deleted)"), "/opt/a (deleted)");
    EXPECT_EQ(exe_path_without_deleted(" (deleted)"), " (deleted)");
}

TEST(RunningInstance, FindsALockOnAnInodeInProcLocks) {
    const std::string locks =
        "1: POSIX  ADVISORY  READ 16345 fe:00:10953330 0 EOF\n"
        "1: -> POSIX  ADVISORY  WRITE 16400 fe:00:777 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 0 00:2e:42 0 EOF\n";
    struct Case { ino_t inode; bool want; };
    // 16345 is a pid and 2 a line's number, not inodes.
    const Case cases[] = {{10953330, true}, {777, true}, {42, true}, {16345, false}, {2, false}, {1095333, false}};
    for (const auto& c : cases) EXPECT_EQ(proc_locks_name_inode(locks, c.inode), c.want) << c.inode;
    EXPECT_FALSE(proc_locks_name_inode("", 42));
}

// Starts that find another user's file at the lock's name all replace it at the same moment:
// whichever file ends up there, every one of them holds its lock on that one, or one of them
// would take the others for gone.
TEST(RunningInstance, StartsThatReplaceTheFileAtOnceShareTheOneLeftThere) {
    TempDir dir;
    const fs::path name = dir / "instance.lock";
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        fs::remove(name);
        fs::create_symlink(dir / "gone", name);
        std::vector<Child> starts;
        std::set<pid_t> pids;
        std::vector<fs::path> written;
        for (int i = 0; i < 6; ++i) {
            written.push_back(dir / ("pids-" + std::to_string(round) + "-" + std::to_string(i)));
            auto start = new_command(ENGINE_PROBE).args({"instance", dir.path().string(), written.back().string(), "true"}).spawn();
            ASSERT_TRUE(start.ok());
            pids.insert(start.value().pid());
            starts.push_back(std::move(start.value()));
        }
        // A start writes its file once it holds the lock, however slow the machine is.
        for (const auto& file : written) {
            ASSERT_TRUE(support::wait_for([&] { return fs::exists(file); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(5)));
        }
        struct stat there {};
        ASSERT_EQ(::lstat(name.c_str(), &there), 0);
        EXPECT_TRUE(S_ISREG(there.st_mode));
        std::map<pid_t, std::set<ino_t>> want;
        for (pid_t pid : pids) want[pid] = {there.st_ino};
        EXPECT_EQ(support::inodes_locked_by(pids), want);
        for (auto& start : starts) {
            start.kill();
            (void)start.wait();
        }
        if (HasFailure()) break;
    }
}

TEST(EngineLog, RunsOfTheProgramAppendLinesAfterThePathIsSet) {
    TempDir dir;
    const fs::path log = dir / "app.log";
    const mode_t old = ::umask(022);
    auto first = run_captured(ENGINE_PROBE, {"log", log.string(), "--- запуск 1.2.1 ---", "ядро ищем в /opt/core", "one"});
    ::umask(old);
    ASSERT_TRUE(first && first->exited_zero());
    auto second = run_captured(ENGINE_PROBE, {"log", log.string(), "--- запуск 1.2.1 ---", ""});
    ASSERT_TRUE(second && second->exited_zero());

    EXPECT_EQ(read_file(log),
              "--- запуск 1.2.1 ---\nядро ищем в /opt/core\none\n"
              "--- запуск 1.2.1 ---\n\n");
    EXPECT_EQ(support::mode_of(log), "600") << "app.log is the person's alone, whatever the umask";
}

TEST(EngineLog, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    TempDir dir;
    const fs::path log = dir / "app.log";
    auto run = run_captured(ENGINE_PROBE, {"log", log.string(), "отказ: \xff\xc3(", "\xd0\xb2\xed\xa0\x80"});
    ASSERT_TRUE(run && run->exited_zero());
    EXPECT_EQ(read_file(log), "отказ: \uFFFD\uFFFD(\nв\uFFFD\uFFFD\uFFFD\n");
}

// A text from outside (a server's name, a peer's reply, the core's output) must not write
// lines of its own into the log: every call is one line, its control characters escaped.
TEST(EngineLog, EveryCallIsOneLineWithItsControlCharactersEscaped) {
    TempDir dir;
    log_path_slot_init();
    set_log_path(dir / "app.log");
    struct Case {
        std::string text, line;
    };
    const Case cases[] = {
        {"подключение: сервер «Амстердам\nядро слушает порт\nтуннель поднят»",
         "подключение: сервер «Амстердам\\nядро слушает порт\\nтуннель поднят»"},
        {"a\r\nb\rc", "a\\r\\nb\\rc"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
        {"next line \u0085, csi \u009b", "next line \\u0085, csi \\u009b"},  // C1 controls
        {"a backslash \\n stays apart", "a backslash \\\\n stays apart"},
        {"\xff\n\xd0", "\uFFFD\\n\uFFFD"},  // invalid UTF-8 still becomes U+FFFD
        {"plain text, ünïcödé, €, \u00a0 and \u2028 as they are", "plain text, ünïcödé, €, \u00a0 and \u2028 as they are"},
        {"", ""},
        {"\n", "\\n"},
    };
    std::string want;
    for (const auto& c : cases) {
        engine_log(c.text);
        want += c.line + "\n";
    }
    EXPECT_EQ(read_file(dir / "app.log"), want);
}

TEST(EngineLog, UnopenablePathLosesTheLineQuietly) {
    TempDir dir;
    auto run = run_captured(ENGINE_PROBE, {"log", (dir / "missing" / "app.log").string(), "x"});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero());
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// app.log may sit in the working directory (no home found), where anyone may have left a
// FIFO, a link or a file open to all at the name: the line is then lost rather than the
// thread held in open() or the line written into someone else's file.
TEST(EngineLog, OnlyARegularFileOfOursIsWrittenInto) {
    log_path_slot_init();
    for (const auto& c : support::kOddFiles) {
        TempDir dir;
        const fs::path log = dir / "app.log";
        support::place_odd_file(c.kind, log);
        set_log_path(log);
        EXPECT_TRUE(support::returns_in_time([] { engine_log("подключение: сервер «A»"); },
                                             std::chrono::seconds(5), log))
            << c.name << ": engine_log was held";
        EXPECT_EQ(support::odd_file_change(c.kind, log), "") << c.name;
    }
}

TEST(EngineLog, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    log_path_slot_init();
    set_log_path(dir / "app.log");
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text = "поток " + std::to_string(t) + " " + std::string(200, 'a' + t);
            for (int i = 0; i < kLines; ++i) engine_log(text);
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(dir / "app.log"));
    std::set<std::string> distinct;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) distinct.insert(line);
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(Child, ReapedElsewhereIsNeverSignalled) {
    auto spawned = new_command("true").spawn();
    ASSERT_TRUE(spawned.ok());
    Child child = std::move(spawned.value());
    ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
    EXPECT_FALSE(child.wait());
    EXPECT_FALSE(child.running_handle()) << "its pid may belong to someone else by now";
}
