/*
 * Makes a private directory holding an `xdg-open` shell script that appends "argument count,
 * space, first argument" to a record file there, and puts that directory in front of PATH through
 * EnvVar for the object's life. calls() reads the record back line by line, urls() drops the count
 * from each line, and wait_idle waits until no process mentions the script's path.
 */
#include "support/opener.hpp"

#include <cstdlib>
#include <sstream>

#include "support/program.hpp"
#include "support/waiting.hpp"

namespace support {
namespace {

std::string path_with(const std::filesystem::path& dir) {
    const char* path = std::getenv("PATH");
    // With PATH unset or empty, the result is the directory alone, with no trailing colon.
    return dir.string() + (path && *path ? ":" + std::string(path) : "");
}

}  // namespace

OpenerRecorder::OpenerRecorder() : path_("PATH", path_with(dir_.path()).c_str()) {
    write_script(dir_ / "xdg-open", "printf '%s %s\\n' \"$#\" \"$1\" >> '" + (dir_ / "record").string() + "'\n");
}

std::vector<std::string> OpenerRecorder::calls() const {
    std::vector<std::string> out;
    std::error_code ec;
    // No record file means no call yet, so the list is empty.
    if (!std::filesystem::exists(dir_ / "record", ec)) return out;
    std::istringstream lines(read_file(dir_ / "record"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

std::vector<std::string> OpenerRecorder::urls() const {
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
        std::size_t space = call.find(' ');
        out.push_back(space == std::string::npos ? "" : call.substr(space + 1));
    }
    return out;
}

bool OpenerRecorder::wait_idle(std::chrono::milliseconds timeout) const {
    const std::string script = (dir_ / "xdg-open").string();
    return wait_for([&] { return processes_mentioning(script).empty(); }, timeout);
}

}  // namespace support
