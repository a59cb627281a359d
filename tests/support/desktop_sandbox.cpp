/*
 * Builds a private desktop for tests. Variables changed through set are recorded so the destructor
 * can restore them. Programs are placed in a private bin directory as symlinks or shell scripts.
 * The gsettings and kwriteconfig5 wrapper scripts coordinate with the test through marker files in
 * the sandbox directory for the count, cut, hold and waiting states. An optional private
 * dbus-daemon backs the dconf mode. Real tools are always looked up on the PATH captured at
 * construction.
 */
#include "support/desktop_sandbox.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "engine/process.hpp"
#include "engine/tunnel_scripts.hpp"
#include "engine/unique_fd.hpp"
#include "support/waiting.hpp"

namespace support {

std::filesystem::path find_program(const std::string& name) {
    const char* path = ::getenv("PATH");
    return find_program_in(path ? path : "", name);
}

// Splits the text on colons, skips empty entries, and returns the first candidate this process may
// execute; an empty path means not found.
std::filesystem::path find_program_in(const std::string& path, const std::string& name) {
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
        if (d.empty()) continue;
        std::filesystem::path p = std::filesystem::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

DesktopSandbox::DesktopSandbox() {
    std::filesystem::create_directories(config_home());
    std::filesystem::create_directories(bin_dir());
    original_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    // gsettings_ is resolved once on the original PATH. Re-setting PATH to its own value below
    // records it in saved_, so the destructor restores it even after restrict_path changes PATH
    // with setenv directly.
    gsettings_ = find_program_in(original_path_, "gsettings");
    set("XDG_CONFIG_HOME", config_home().string());
    set("GSETTINGS_BACKEND", "keyfile");
    set("PATH", original_path_);
}

DesktopSandbox::~DesktopSandbox() {
    // The bus is stopped first. Variables are then restored newest first, so a variable set twice
    // ends with the value it had before the first set.
    end_bus();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
        else ::unsetenv(it->name.c_str());
    }
}

void DesktopSandbox::set(const char* name, const std::string& value) {
    // A variable that was unset is saved as nullopt, so the destructor unsets it instead of
    // setting it empty.
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
}

void DesktopSandbox::use_dconf() {
    // dconf's change notes live in the runtime directory: a private one keeps the machine's
    // own desktop out of it.
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    set("XDG_RUNTIME_DIR", runtime.string());
    set("GSETTINGS_BACKEND", "dconf");
    // Started after both variables are set, so the bus and the services it launches inherit them.
    start_bus();
}

void DesktopSandbox::start_bus() {
    end_bus();
    // The bus starts dconf's service with its own environment, this config home included.
    const auto address_file = dir_ / "bus-address";
    std::filesystem::remove(address_file);
    engine::UniqueFd out(::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto bus = engine::new_command(find_program_in(original_path_, "dbus-daemon").string())
                   .args({"--session", "--nofork", "--print-address=1"})
                   .stdout_to(engine::Stdio::file(std::move(out)))
                   .stderr_to(engine::Stdio::null())
                   .spawn();
    if (!bus) throw std::runtime_error("dbus-daemon: " + bus.error());
    // Stored before the wait, so if no address arrives and this throws, the destructor still kills
    // the daemon.
    bus_.emplace(std::move(bus.value()));
    std::string address;
    // The daemon prints its address to fd 1, which is the file; a newline marks it complete,
    // polled for up to ten seconds.
    if (!wait_for([&] { return (address = read_file(address_file)).find('\n') != std::string::npos; },
                  std::chrono::seconds(10)))
        throw std::runtime_error("dbus-daemon gave no address");
    address.erase(address.find('\n'));
    set("DBUS_SESSION_BUS_ADDRESS", address);
}

void DesktopSandbox::end_bus() {
    if (!bus_) return;
    // Kill, then wait to reap; the exit result is ignored, and DBUS_SESSION_BUS_ADDRESS keeps
    // naming the ended bus.
    bus_->kill();
    (void)bus_->wait();
    bus_.reset();
}

void DesktopSandbox::restrict_path(const std::vector<std::string>& programs) {
    // A program missing from the original PATH throws before PATH is changed, though links made
    // for earlier names stay.
    for (const auto& name : programs) {
        std::filesystem::path target = original(name);
        if (target.empty()) throw std::runtime_error("program not installed: " + name);
        add_link(name, target);
    }
    ::setenv("PATH", bin_dir().c_str(), 1);
}

void DesktopSandbox::add_link(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::path link = bin_dir() / name;
    std::error_code ec;
    // Any existing entry is removed first, with its absence ignored, because create_symlink throws
    // on an existing name.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(target, link);
}

void DesktopSandbox::add_script(const std::string& name, const std::string& body) {
    std::filesystem::path file = bin_dir() / name;
    write_file(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
}

void DesktopSandbox::count_writes() {
    // Counting restarts at zero with nothing cut.
    uncut_writes();
    const std::string count = engine::shell_quote((dir_ / "writes.count").string());
    const std::string cut = engine::shell_quote((dir_ / "writes.cut").string());
    const std::string hold = engine::shell_quote((dir_ / "writes.hold").string());
    const std::string waiting = engine::shell_quote((dir_ / "writes.waiting").string());
    auto script = [&](const std::string& name, const std::string& is_write) {
        // The real tool comes from the original PATH, so the script never execs itself through the
        // private bin directory.
        const auto real = original(name);
        if (real.empty()) throw std::runtime_error("program not installed: " + name);
        // For a write, the script increments the count file. If the cut file holds nth and the
        // count has reached it, the script exits 1 without running the tool, first killing its
        // parent when the mode is kill. For example, cut_writes(2, false) lets write 1 through and
        // fails writes 2, 3 and onward. While the hold file exists, the script touches the waiting
        // marker and polls every 0.05 s. Non-writes skip all of this and exec the tool directly.
        add_script(name, "if " + is_write + "; then\n"
                         "  n=0; [ -f " + count + " ] && read n < " + count + "\n"
                         "  n=$((n + 1)); echo \"$n\" > " + count + "\n"
                         "  if [ -f " + cut + " ]; then\n"
                         "    read nth how < " + cut + "\n"
                         "    if [ \"$n\" -ge \"$nth\" ]; then\n"
                         "      [ \"$how\" = kill ] && kill -KILL \"$PPID\"\n"
                         "      exit 1\n"
                         "    fi\n"
                         "  fi\n"
                         "  if [ -f " + hold + " ]; then\n"
                         "    : > " + waiting + "\n"
                         "    while [ -f " + hold + " ]; do sleep 0.05; done\n"
                         "  fi\n"
                         "fi\n"
                         "exec " + engine::shell_quote(real.string()) + " \"$@\"\n");
    };
    // Only gsettings calls whose first argument is set count; every kwriteconfig5 call counts.
    script("gsettings", "[ \"$1\" = set ]");
    script("kwriteconfig5", "true");
}

void DesktopSandbox::cut_writes(int nth, bool kill_caller) {
    std::filesystem::remove(dir_ / "writes.count");
    // Removing the count makes nth relative to this call; any mode other than kill just fails the
    // write.
    write_file(dir_ / "writes.cut", std::to_string(nth) + (kill_caller ? " kill\n" : " fail\n"));
}

void DesktopSandbox::uncut_writes() {
    std::filesystem::remove(dir_ / "writes.count");
    std::filesystem::remove(dir_ / "writes.cut");
}

void DesktopSandbox::gnome_settings(Gnome kind) {
    const std::string real = engine::shell_quote(gsettings_.string());
    std::error_code ec;
    // Whatever gsettings the bin directory held is removed first, which is all Gnome::missing
    // needs.
    std::filesystem::remove(bin_dir() / "gsettings", ec);
    switch (kind) {
        case Gnome::keyfile: add_link("gsettings", gsettings_); break;
        case Gnome::missing: break;
        case Gnome::no_proxy_schema: {
            // GLib looks for compiled schemas under XDG_DATA_DIRS and GSETTINGS_SCHEMA_DIR only.
            const auto empty = dir_ / "no-schemas";
            std::filesystem::create_directories(empty);
            // XDG_DATA_DIRS points at an empty directory and env -u drops GSETTINGS_SCHEMA_DIR, so
            // no schema can be found.
            add_script("gsettings", "XDG_DATA_DIRS=" + engine::shell_quote(empty.string()) + " exec " +
                                        engine::shell_quote(original("env").string()) + " -u GSETTINGS_SCHEMA_DIR " +
                                        real + " \"$@\"\n");
            break;
        }
        case Gnome::memory: add_script("gsettings", "GSETTINGS_BACKEND=memory exec " + real + " \"$@\"\n"); break;
        case Gnome::dconf_unreachable:
            // The bus address names a socket path in the sandbox that this code never creates.
            add_script("gsettings", "GSETTINGS_BACKEND=dconf DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                        engine::shell_quote((dir_ / "no-bus").string()) + " exec " + real +
                                        " \"$@\"\n");
            break;
    }
}

void DesktopSandbox::kde_set(const std::string& key, const std::string& value) const {
    // Uses the real kwriteconfig5 from the original PATH, so this write bypasses the counting
    // wrapper and any cut or hold; failure throws.
    if (!engine::run_ok(original("kwriteconfig5").string(),
                        {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}))
        throw std::runtime_error("kwriteconfig5 failed: " + key);
}
void DesktopSandbox::hold_writes() {
    // Clearing the waiting marker first makes writes_waiting report only writes that arrive after
    // this call.
    std::filesystem::remove(dir_ / "writes.waiting");
    write_file(dir_ / "writes.hold", "");
}

bool DesktopSandbox::writes_waiting() const { return std::filesystem::exists(dir_ / "writes.waiting"); }

void DesktopSandbox::release_writes() { std::filesystem::remove(dir_ / "writes.hold"); }

std::string DesktopSandbox::gsettings_get(const std::string& schema, const std::string& key) const {
    return engine::run_stdout(gsettings_.string(), {"get", schema, key}).value_or("");
}

void DesktopSandbox::gsettings_set(const std::string& schema, const std::string& key,
                                   const std::string& value) const {
    if (!engine::run_ok(gsettings_.string(), {"set", schema, key, value}))
        throw std::runtime_error("gsettings set failed: " + schema + " " + key);
}

std::optional<std::string> DesktopSandbox::kde_value(const std::string& key) const {
    return kde_value_in(config_home(), key);
}

std::optional<std::string> DesktopSandbox::kde_value_in(const std::filesystem::path& config_home,
                                                        const std::string& key) {
    std::istringstream in(read_file(config_home / "kioslaverc"));
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            in_group = line == "[Proxy Settings]";
            continue;
        }
        // A key matches only as the prefix key=, the first match wins, and the text after = is
        // returned: for ProxyType, the line ProxyType=1 yields 1.
        if (in_group && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

}  // namespace support
