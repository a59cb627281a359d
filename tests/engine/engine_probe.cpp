// A small program that the process tests run as a real separate process:
//   engine_probe log FILE TEXT...   one "run of the program": logs before the slot exists,
//                                   before the path is set, then every TEXT as one call
//   engine_probe kill-self          kill_by_pattern on its own executable, then prints "alive"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/log.hpp"
#include "engine/process.hpp"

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
    return 2;
}
