#pragma once
// A PATH for tests of the root scripts: links to the real tools the engine runs, and a pkexec
// stand-in. The test already runs as root (inside its own network namespace), so the stand-in
// just runs its arguments, or plays a refused password prompt, or is not there at all. Every
// call is recorded: the script it was given and whether the watched program was running.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

class PkexecShim {
public:
    enum class Mode { runs, refuses, missing };

    // `watch`: the path of a program (the bridge) whose running state each call records, as
    // pgrep sees it by command line. `tools`: the real programs reachable on the new PATH.
    explicit PkexecShim(Mode mode, const std::filesystem::path& watch = {},
                        const std::vector<std::string>& tools = default_tools());
    ~PkexecShim();
    PkexecShim(const PkexecShim&) = delete;
    PkexecShim& operator=(const PkexecShim&) = delete;

    static std::vector<std::string> default_tools();

    int calls() const;
    // The script of call n (from 1), and whether the watched program ran at that moment.
    std::string script(int n) const;
    bool watched_was_running(int n) const;

    // Runs `command` through sh, as root, just before call n runs its script: what another
    // program does while the password prompt is open.
    void before_call(int n, const std::string& command);

    // Makes every later run of `tool` through PATH counted (the real tool still runs).
    void count_runs_of(const std::string& tool);
    int runs_of(const std::string& tool) const;

    const std::filesystem::path& bin_dir() const { return bin_; }

private:
    TempDir dir_{"velmora-pkexec"};
    std::filesystem::path bin_, calls_;
    std::string saved_path_;
    bool had_path_ = false;
};

}  // namespace support
