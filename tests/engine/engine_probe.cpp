// A small program that the process tests run as a real separate process:
//   engine_probe log FILE TEXT...   one "run of the program": logs before the slot exists,
//                                   before the path is set, then every TEXT as one call
//   engine_probe kill-self          kill_by_pattern on its own executable, then prints "alive"
//   engine_probe instance DATA_DIR PIDS CMD [-- CMD]... [--restart CMD]
//                                   a running instance of the program, taking the instance
//                                   lock in DATA_DIR: starts each command (a program and its
//                                   arguments), each only once the ones before it run as
//                                   their own programs, writes their pids to the file PIDS,
//                                   one a line, and stays until it is killed; at "--restart"
//                                   it gives the lock up first, as the updater's restart does
//   engine_probe orphan DATA_DIR PIDS CMD [-- CMD]...
//                                   the same, but ends at once, as a run that crashed
//   engine_probe cleanup-stale CORE_DIR LOG [OWN_CORE]
//                                   a later start of the program with its data directory
//                                   where LOG is: takes the lock, runs the start's clean-up,
//                                   logging to LOG, whose last line is then "clean-up done";
//                                   with OWN_CORE it is the quit's clean-up instead, after it
//                                   has started that program itself, and it afterwards
//                                   prints the signal that ended it
//   engine_probe connect CORE_DIR DATA_DIR CONFIG [ADDRESS]
//                                   connects in proxy mode to a server with the core
//                                   configuration CONFIG, logging to DATA_DIR/app.log, and
//                                   stays connected until it is killed; with ADDRESS, in
//                                   all-traffic mode to a server at that address
// Each goes on, as the program does, when the lock cannot be had: the clean-ups then decide by
// what it got.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/log.hpp"
#include "engine/process.hpp"
#include "engine/running_instance.hpp"
#include "engine/tunnel.hpp"

namespace {

std::string cmdline_text(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Until its exec is through, a child shows our own command line (or, for a moment, none);
// after that it shows its own, whatever the program does next (a script's interpreter that
// execs the real core included). A child that ends first ends the wait too: its command
// line reads empty then, and the caller's checks show what went wrong.
void wait_until_it_runs_its_own_program(pid_t pid) {
    const std::string ours = cmdline_text("self");
    const std::string id = std::to_string(pid);
    for (;;) {
        if (::kill(pid, 0) != 0) return;
        const std::string theirs = cmdline_text(id);
        if (!theirs.empty() && theirs != ours) return;
        char state = 0;
        std::ifstream("/proc/" + id + "/stat").ignore(4096, ')') >> state;
        if (state == 'Z') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts every command of argv[from...] (split at "--") and writes their pids to `pids`,
// complete or not at all, so a reader that sees the file sees every line.
std::vector<engine::Child> start_children(const char* pids, int from, int argc, char** argv) {
    std::vector<engine::Child> children;
    std::string lines;
    auto separator = [](const char* arg) { return std::strcmp(arg, "--") == 0 || std::strcmp(arg, "--restart") == 0; };
    for (int i = from; i < argc;) {
        if (std::strcmp(argv[i], "--restart") == 0) {
            engine::release_instance_lock();
            ++i;
        }
        engine::Command cmd = engine::new_command(argv[i++]);
        for (; i < argc && !separator(argv[i]); ++i) cmd.arg(argv[i]);
        if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;
        // A later command may look for the earlier ones (the clean-up of a restart after an
        // update): it must find them as the programs they are.
        for (const auto& earlier : children) wait_until_it_runs_its_own_program(earlier.pid());
        auto child = cmd.spawn();
        if (!child) std::exit(3);
        lines += std::to_string(child.value().pid()) + "\n";
        children.push_back(std::move(child.value()));
    }
    const std::string part = std::string(pids) + ".part";
    std::ofstream(part) << lines;
    std::filesystem::rename(part, pids);
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "log") == 0) {
        engine::engine_log("lost: no slot yet");
        engine::log_path_slot_init();
        engine::engine_log("lost: no path yet");
        engine::set_log_path(argv[2]);
        for (int i = 3; i < argc; ++i) engine::engine_log(argv[i]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "kill-self") == 0) {
        engine::kill_by_pattern(std::filesystem::read_symlink("/proc/self/exe"));
        std::puts("alive");
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "instance") == 0) {
        (void)engine::hold_instance_lock(argv[2]);
        auto children = start_children(argv[3], 4, argc, argv);
        for (;;) ::pause();
    }
    if (argc >= 5 && std::strcmp(argv[1], "orphan") == 0) {
        (void)engine::hold_instance_lock(argv[2]);
        for (auto& child : start_children(argv[3], 4, argc, argv)) child.detach();
        return 0;
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "connect") == 0) {
        std::filesystem::create_directories(argv[3]);
        engine::log_path_slot_init();
        engine::set_log_path(std::filesystem::path(argv[3]) / "app.log");
        (void)engine::hold_instance_lock(argv[3]);
        engine::EngineState state(argv[2], argv[3]);
        engine::ServerEntry server;
        server.name = "probe";
        server.config = argv[4];
        if (argc == 6) server.address = argv[5];
        if (!engine::engine_connect(state, server, argc == 6)) return 5;
        for (;;) ::pause();
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "cleanup-stale") == 0) {
        engine::log_path_slot_init();
        engine::set_log_path(argv[3]);
        const std::filesystem::path data_dir = std::filesystem::path(argv[3]).parent_path();
        (void)engine::hold_instance_lock(data_dir);
        std::optional<engine::Child> own;
        if (argc == 5) {
            auto child = engine::new_command(argv[4]).spawn();
            if (!child) return 3;
            own.emplace(std::move(child.value()));
        }
        if (own) {
            engine::cleanup_stale_at_quit(argv[2]);
        } else {
            engine::cleanup_stale_at_start(argv[2], data_dir);
        }
        engine::engine_log("clean-up done");
        if (own) {
            // A SIGTERM sent by the clean-up has already decided how the process ends, so
            // the SIGKILL that follows only shows through when none came.
            own->kill();
            auto status = own->wait();
            std::printf("own core ended by %d\n", status && WIFSIGNALED(*status) ? WTERMSIG(*status) : -1);
        }
        return 0;
    }
    return 2;
}
