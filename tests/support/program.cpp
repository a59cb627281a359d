/*
 * Starts a program as a child with posix_spawn and tracks it until it is reaped; the destructor
 * ends it through terminate. wait reaps by polling, caches the decoded status, and running and
 * terminate build on it. The free functions scan /proc for other processes by command line and
 * read /proc/locks for the inodes given processes lock.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {
namespace {

// Any inherited entry whose name matches a key in extra is dropped, and every pair of extra is
// then appended after the rest.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || entry.rfind(k + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// The pointers point into texts, so texts must outlive them and stay unresized; the trailing null
// ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A child killed by signal 9 gives 137.
int decoded(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The command line of a live process, arguments joined by spaces; empty for zombies.
std::string command_line(const std::filesystem::path& proc) {
    std::ifstream status(proc / "status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return {};
    std::ifstream in(proc / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

template <class Match>
std::vector<pid_t> processes_where(Match match) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        // The test process itself is skipped, since its own command line could hold the needle.
        if (pid == getpid()) continue;
        std::string cmd = command_line(entry.path());
        if (!cmd.empty() && match(cmd)) out.push_back(pid);
    }
    return out;
}

}  // namespace

Program::Program(const std::filesystem::path& exe, Options options) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env = environment_with(options.env);
    auto argp = pointers(argv);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (!options.output.empty()) {
        // Output is appended, and standard error is made a copy of the same descriptor, so both
        // streams interleave in one file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    int err = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (err != 0) throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(err));
}

Program::~Program() { terminate(); }

bool Program::running() { return !wait(std::chrono::milliseconds(0)); }

// Once reaped, the cached status is returned, because a second waitpid on the same pid would fail.
// A timeout of 0 makes exactly one poll; later polls come every 10 ms.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) return status_ = decoded(status);
        // A failed waitpid is recorded as status -1, so the child then counts as ended.
        if (got < 0) return status_ = -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Program::terminate() {
    // Nothing is done once the status is known, so a reaped pid, which may now belong to another
    // process, is never signalled.
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

std::vector<pid_t> processes_mentioning(const std::string& needle) {
    return processes_where([&](const std::string& cmd) { return cmd.find(needle) != std::string::npos; });
}

std::map<pid_t, std::set<ino_t>> inodes_locked_by(const std::set<pid_t>& pids) {
    std::map<pid_t, std::set<ino_t>> found;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        // Blocked waiters are listed with "->" in the second field and are skipped. The last field
        // reads "major:minor:inode", so "08:01:5678" gives inode 5678.
        if (kind == "->" || !pids.count(std::atoi(pid.c_str()))) continue;
        found[std::atoi(pid.c_str())].insert(std::stoul(file.substr(file.rfind(':') + 1)));
    }
    return found;
}

}  // namespace support
