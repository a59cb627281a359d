/*
 * Reads memory figures, the web child process and thread names of a process from its /proc files.
 * The memory readers share field_mib, which finds a "Name:" line and turns its kB value into MiB.
 * reset_peak writes to clear_refs so that a later peak_mib counts from then on.
 */
#include "support/proc_memory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace support {
namespace {

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Example: "VmRSS:   20480 kB" gives 20; strtod skips the blanks and stops at " kB". A missing
// file or field, as for a process that is gone, gives 0.
double field_mib(pid_t pid, const char* file, const std::string& field) {
    std::ifstream in(proc_file(pid, file));
    const std::string key = field + ":";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return 0;
}

}  // namespace

double resident_mib(pid_t pid) { return field_mib(pid, "status", "VmRSS"); }
double pss_mib(pid_t pid) { return field_mib(pid, "smaps_rollup", "Pss"); }
double peak_mib(pid_t pid) { return field_mib(pid, "status", "VmHWM"); }
void reset_peak(pid_t pid) { std::ofstream(proc_file(pid, "clear_refs")) << "5"; }

std::optional<pid_t> web_process_of(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "PID (COMM) STATE PPID ...": the name is cut to 15 characters.
        std::size_t close = text.rfind(')');
        // The name is matched only in its 15-character form, as stat shows it.
        if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
        // PPID starts four characters after the last ")", past a space, the state letter and
        // another space: "77 (WebKitWebProces) S 45" gives 45.
        if (std::strtol(text.c_str() + close + 4, nullptr, 10) == parent) return std::stoi(name);
    }
    return std::nullopt;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    // A process that is gone makes the directory unreadable; ec absorbs that, and the result is
    // empty.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) out.push_back(name);
    }
    return out;
}

}  // namespace support
