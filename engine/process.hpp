#pragma once
// Running outside programs: always an argument vector and no shell, standard input from
// the null device, every descriptor of ours closed in the child.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/child.hpp"
#include "engine/result.hpp"
#include "engine/unique_fd.hpp"

namespace engine {

// Where one standard stream of a child goes.
class Stdio {
public:
    static Stdio inherit() { return Stdio(Kind::Inherit); }
    static Stdio null() { return Stdio(Kind::Null); }
    // The child writes straight into this descriptor (the handle keeps it open until spawn).
    static Stdio file(UniqueFd fd) {
        Stdio s(Kind::File);
        s.fd_ = std::move(fd);
        return s;
    }

    enum class Kind { Inherit, Null, File };
    Kind kind() const { return kind_; }
    int fd() const { return fd_.get(); }

private:
    explicit Stdio(Kind k) : kind_(k) {}
    Kind kind_;
    UniqueFd fd_;
};

// A program to start. Built by new_command; the setters return *this for chaining.
class Command {
public:
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string a) { args_.push_back(std::move(a)); return *this; }
    Command& args(const std::vector<std::string>& as) {
        args_.insert(args_.end(), as.begin(), as.end());
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) { cwd_ = std::move(dir); return *this; }
    Command& env(std::string key, std::string value) {
        env_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Command& stdout_to(Stdio s) { out_ = std::move(s); return *this; }
    Command& stderr_to(Stdio s) { err_ = std::move(s); return *this; }

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the process. A bare program name is looked up in PATH; a name with a slash is
    // used as it is. The failure text is the operating system's description of the error.
    // The descriptors of File streams are closed in this process once the child has them.
    Result<Child> spawn();

private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    std::vector<std::pair<std::string, std::string>> env_;
    Stdio out_ = Stdio::inherit();
    Stdio err_ = Stdio::inherit();
};

// A command whose standard input is the null device; nothing else set.
Command new_command(std::string program);

struct CapturedRun {
    int status = 0;  // raw wait status
    std::string out;
    std::string err;
    bool exited_zero() const;
};

// Nothing when the program could not be started.
std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);
// True only when the program started and exited normally with status 0.
bool run_ok(const std::string& program, const std::vector<std::string>& args);
// Standard output decoded leniently and trimmed; nothing when the run failed or printed only
// white space.
std::optional<std::string> run_stdout(const std::string& program, const std::vector<std::string>& args);
// `ip` with these arguments; nothing unless it printed one JSON value.
std::optional<nlohmann::json> ip_json(const std::vector<std::string>& args);
// SIGTERM to every process whose command line begins with the path, never to ourselves, to a
// child of another running instance of this program nor to a process of another user.
// Returns how many of those last two it left alone.
size_t kill_by_pattern(const std::filesystem::path& path);
// The extended-regex pattern kill_by_pattern hands to pgrep: "^" and the escaped path text.
std::string kill_pattern(std::string_view path_text);

}  // namespace engine
