#pragma once
// A stand-in for the desktop's opener: an `xdg-open` first on PATH for the recorder's life,
// noting every call (how many arguments, and the first) in a file of its own.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace support {

class OpenerRecorder {
public:
    OpenerRecorder();  // PATH gains the recorder's directory in front, as PATH is now
    OpenerRecorder(const OpenerRecorder&) = delete;
    OpenerRecorder& operator=(const OpenerRecorder&) = delete;

    // The first argument of every call, in the order they wrote.
    std::vector<std::string> urls() const;
    // "<argument count> <first argument>" for every call.
    std::vector<std::string> calls() const;
    // Until no opener that was started still runs: what it was given is in the record then.
    // A program's spawn returns once the opener has been executed, so every opener started
    // before this call is seen.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir dir_{"velmora-opener"};
    EnvVar path_;
};

}  // namespace support
