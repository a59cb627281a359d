/*
 * Builds a private bin directory of links to real tools, found on the PATH the process started
 * with, plus a pkexec shell script unless the mode is missing. It then makes that directory the
 * whole PATH until destruction restores the old value or unsets it. Each shim call raises a
 * counter in calls/, writes the watch state and its third argument to n.watch and n.script, and
 * runs n.before if a test placed one. It then execs its arguments, or prints a refusal and exits
 * 127. The accessors read these files back by call number.
 */
#include "support/pkexec_shim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "engine/process.hpp"
#include "engine/text.hpp"
#include "engine/tunnel_scripts.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

// The PATH the test process started with, read before main so that no shim or sandbox of a
// test has changed it yet: shims come and go, the real tools stay put.
const std::string g_original_path = [] {
    const char* p = std::getenv("PATH");
    // This fallback list is used only when PATH was unset at start.
    return std::string(p ? p : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}();

const std::string& original_path() { return g_original_path; }

void write_executable(const fs::path& p, const std::string& text) {
    write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

std::string q(const std::string& s) { return engine::shell_quote(s); }

// The absolute path of a real program, found through the PATH the test process started with.
std::string real_program(const std::string& name) {
    // Lookups share one cache under a mutex. A name that is not found is cached as an empty
    // string, so it is never searched again.
    static std::mutex m;
    static std::map<std::string, std::string> found;
    std::lock_guard lock(m);
    auto it = found.find(name);
    if (it != found.end()) return it->second;
    std::string result;
    std::stringstream dirs(original_path());
    std::string dir;
    // The first executable match in PATH order wins; empty entries are skipped.
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            result = candidate.string();
            break;
        }
    }
    found[name] = result;
    return result;
}

}  // namespace

std::vector<std::string> PkexecShim::default_tools() {
    return {"which", "ip", "pgrep", "kill", "sh", "env", "v2ray", "sleep", "cat"};
}

PkexecShim::PkexecShim(Mode mode, const fs::path& watch, const std::vector<std::string>& tools) {
    bin_ = dir_ / "bin";
    calls_ = dir_ / "calls";
    fs::create_directories(bin_);
    fs::create_directories(calls_);
    for (const auto& tool : tools) {
        std::string real = real_program(tool);
        // A tool that is not found gets no link, so it cannot be reached on the new PATH.
        if (!real.empty()) fs::create_symlink(real, bin_ / tool);
    }
    if (mode != Mode::missing) {
        std::string pgrep = real_program("pgrep");
        std::string watch_check = "w=none\n";
        if (!watch.empty()) {
            // pgrep -f matches the whole command line of each process against the pattern built
            // from the watched path.
            watch_check = "if " + q(pgrep) + " -f -- " + q(engine::kill_pattern(engine::path_text(watch))) +
                          " >/dev/null 2>&1; then w=running; else w=stopped; fi\n";
        }
        write_executable(bin_ / "pkexec",
                         "#!/bin/sh\n"
                         "# pkexec stand-in: the test runs as root already.\n"
                         "d=" + q(calls_.string()) + "\n"
                         "n=0; [ -f \"$d/count\" ] && read n < \"$d/count\"\n"
                         "n=$((n+1)); echo \"$n\" > \"$d/count\"\n" +
                             watch_check +
                             "echo \"$w\" > \"$d/$n.watch\"\n"
                             "printf '%s' \"$3\" > \"$d/$n.script\"\n"
                             "[ -f \"$d/$n.before\" ] && sh \"$d/$n.before\"\n" +
                             (mode == Mode::runs ? std::string("exec \"$@\"\n")
                                                 : std::string("echo 'Not authorized.' >&2\nexit 127\n")));
    }
    const char* p = std::getenv("PATH");
    had_path_ = p != nullptr;
    if (p) saved_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
}

PkexecShim::~PkexecShim() {
    if (had_path_) ::setenv("PATH", saved_path_.c_str(), 1);
    else ::unsetenv("PATH");
}

int PkexecShim::calls() const {
    std::string n = read_file(calls_ / "count");
    // An empty read counts as zero calls.
    return n.empty() ? 0 : std::stoi(n);
}

std::string PkexecShim::script(int n) const { return read_file(calls_ / (std::to_string(n) + ".script")); }

bool PkexecShim::watched_was_running(int n) const {
    // The shim writes this value with echo, hence the trailing newline.
    return read_file(calls_ / (std::to_string(n) + ".watch")) == "running\n";
}

void PkexecShim::before_call(int n, const std::string& command) {
    write_file(calls_ / (std::to_string(n) + ".before"), command + "\n");
}

void PkexecShim::count_runs_of(const std::string& tool) {
    std::string real = real_program(tool);
    // The link is removed first, so the wrapper becomes a new file instead of being written
    // through the link.
    fs::remove(bin_ / tool);
    write_executable(bin_ / tool, "#!/bin/sh\necho run >> " + q((dir_ / (tool + ".runs")).string()) +
                                      "\nexec " + q(real) + " \"$@\"\n");
}

int PkexecShim::runs_of(const std::string& tool) const {
    std::string text = read_file(dir_ / (tool + ".runs"));
    int n = 0;
    // The wrapper appends one line per run, so the number of lines is the number of runs.
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace support
