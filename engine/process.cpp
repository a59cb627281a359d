#include "engine/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "engine/running_instance.hpp"
#include "engine/text.hpp"

extern char** environ;

namespace engine {

namespace {

// posix_spawn's own file actions, freed on every path out.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The child's environment: ours, with the command's own variables set on top.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string key(kv.substr(0, eq));
        if (vars.emplace(key, std::string(*e)).second) order.push_back(key);
    }
    for (const auto& [k, v] : extra) {
        if (vars.find(k) == vars.end()) order.push_back(k);
        vars[k] = k + "=" + v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& k : order) out.push_back(vars[k]);
    return out;
}

int add_stream(posix_spawn_file_actions_t* fa, const Stdio& s, int target) {
    switch (s.kind()) {
        case Stdio::Kind::Inherit: return 0;
        case Stdio::Kind::Null: return posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
        case Stdio::Kind::File: return posix_spawn_file_actions_adddup2(fa, s.fd(), target);
    }
    return 0;
}

}  // namespace

Command new_command(std::string program) { return Command(std::move(program)); }

Result<Child> Command::spawn() {
    FileActions fa;
    int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = add_stream(fa.get(), out_, 1);
    if (rc == 0) rc = add_stream(fa.get(), err_, 2);
    if (rc == 0 && cwd_) rc = posix_spawn_file_actions_addchdir_np(fa.get(), cwd_->c_str());
    // Descriptors opened by libraries without O_CLOEXEC must not leak into the core or the
    // bridge, which outlive the call that started them.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (rc != 0) return Result<Child>::failure(std::strerror(rc));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** envp_ptr = environ;
    if (!env_.empty()) {
        env_storage = merged_environment(env_);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        envp_ptr = envp.data();
    }

    pid_t pid = -1;
    bool search = program_.find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, program_.c_str(), fa.get(), nullptr, argv.data(), envp_ptr)
                : posix_spawn(&pid, program_.c_str(), fa.get(), nullptr, argv.data(), envp_ptr);
    // The child has its copies; ours must go now, or a pipe reader never sees the end.
    out_ = Stdio::inherit();
    err_ = Stdio::inherit();
    if (rc != 0) return Result<Child>::failure(std::strerror(rc));
    return Child(pid);
}

bool CapturedRun::exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    auto cmd = new_command(program);
    cmd.args(args).stdout_to(Stdio::file(std::move(out_w))).stderr_to(Stdio::file(std::move(err_w)));
    auto child = cmd.spawn();
    if (!child) return std::nullopt;

    CapturedRun run;
    // Both pipes are drained together, so a child that fills one while we wait on the other
    // cannot stall.
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closing our ends first means a child still writing gets EPIPE instead of blocking the
    // wait below forever, should the loop have stopped early on a poll error.
    out_r.reset();
    err_r.reset();
    auto status = child.value().wait();
    if (!status) return std::nullopt;
    run.status = *status;
    return run;
}

bool run_ok(const std::string& program, const std::vector<std::string>& args) {
    auto run = run_captured(program, args);
    return run && run->exited_zero();
}

std::optional<std::string> run_stdout(const std::string& program, const std::vector<std::string>& args) {
    auto run = run_captured(program, args);
    if (!run || !run->exited_zero()) return std::nullopt;
    std::string text = trim_unicode(lossy_utf8(run->out));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<nlohmann::json> ip_json(const std::vector<std::string>& args) {
    auto text = run_stdout("ip", args);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string kill_pattern(std::string_view path_text) {
    static constexpr std::string_view special = "\\.^$*+?()[]{}|/";
    std::string pattern = "^";
    for (char ch : path_text) {
        if (special.find(ch) != std::string_view::npos) pattern += '\\';
        pattern += ch;
    }
    return pattern;
}

size_t kill_by_pattern(const std::filesystem::path& path) {
    // A bare name (the core's path when the quit comes before a core directory was chosen)
    // would match every program of that name started from PATH, and ours always start
    // from a directory: nothing of ours can be told apart, so nothing is signalled.
    if (!path.has_parent_path()) return 0;
    auto out = run_stdout("pgrep", {"-f", kill_pattern(path_text(path))});
    if (!out) return 0;
    const std::string self = std::to_string(::getpid());
    size_t spared = 0;
    size_t pos = 0;
    while (pos <= out->size()) {
        size_t nl = out->find('\n', pos);
        std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out->size() + 1 : nl + 1;
        line = trim_unicode(line);
        if (line.empty() || line == self) continue;
        // Not left over: a running instance started it (a start that could not hand over
        // to that instance still cleans up), or another person runs it (the program's
        // directory is the same for everyone on the machine).
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec == std::errc() && end == line.data() + line.size() &&
            (started_by_other_instance(pid) || runs_as_another_user(pid))) {
            ++spared;
            continue;
        }
        (void)run_ok("kill", {"-TERM", line});
    }
    return spared;
}

}  // namespace engine
