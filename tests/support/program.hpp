#pragma once
// A program under test, started as a child process with its own arguments, working
// directory and extra environment; ended and reaped when the handle goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

class Program {
public:
    struct Options {
        std::vector<std::string> args;  // after argv[0], which is the program's path
        std::filesystem::path cwd;      // empty: the test's own
        std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the test's
        std::filesystem::path output;   // empty: the test's own; else standard output and error go here
    };

    explicit Program(const std::filesystem::path& exe, Options options);
    explicit Program(const std::filesystem::path& exe) : Program(exe, Options{}) {}
    // SIGTERM, then SIGKILL when it has not ended within 3 s.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status once the process has ended (128 + signal after a signal), or nothing
    // when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Processes whose command line contains `needle` anywhere (a stand-in core's directory).
std::vector<pid_t> processes_mentioning(const std::string& needle);

// The inodes that each of the processes `pids` holds record locks on, from /proc/locks.
std::map<pid_t, std::set<ino_t>> inodes_locked_by(const std::set<pid_t>& pids);

}  // namespace support
