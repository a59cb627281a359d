#include "engine/core_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "engine/log.hpp"
#include "engine/loopback.hpp"
#include "engine/text.hpp"
#include "engine/unique_fd.hpp"

namespace engine {

namespace {

// A port the system chooses that is not `taken`. While a listener holds a port the system
// never hands that port out again, so a second ask is enough when the first one collides.
std::uint16_t system_port_other_than(std::uint16_t taken) {
    UniqueFd first = listen_loopback(0);
    auto port = first.valid() ? bound_port(first) : std::nullopt;
    if (port && *port != taken) return *port;
    if (port) {
        UniqueFd second = listen_loopback(0);
        auto other = second.valid() ? bound_port(second) : std::nullopt;
        if (other && *other != taken) return *other;
    }
    // No listener at all could be opened: any different number keeps the two inbounds
    // apart, and a busy one shows up as the core's time-out like every other busy port.
    return taken == 65535 ? 65534 : static_cast<std::uint16_t>(taken + 1);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    UniqueFd fd = open_log_file(file, O_RDONLY);
    if (!fd.valid()) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
            data.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            return data;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// Relative paths are resolved against our own working directory: the core runs in another
// one, where they would name other files.
std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs;
}

}  // namespace

std::uint16_t pick_port(std::uint16_t preferred) {
    if (listen_loopback(preferred).valid()) return preferred;
    UniqueFd fd = listen_loopback(0);
    if (!fd.valid()) return preferred;
    return bound_port(fd).value_or(preferred);
}

PortPair pick_ports() {
    PortPair ports{pick_port(kPreferredSocksPort), 0};
    // Asking pick_port again cannot end when the system gave 10809 to SOCKS: 10809 is then
    // free and comes back every time. A few asks cover a busy 10809 whose system choice
    // happened to collide; after that a port is taken from the system directly.
    constexpr int kAsks = 3;
    for (int i = 0; i < kAsks; ++i) {
        ports.http = pick_port(kPreferredHttpPort);
        if (ports.http != ports.socks) return ports;
    }
    ports.http = system_port_other_than(ports.socks);
    return ports;
}

Result<Child> start_core(const std::filesystem::path& core_exe, const std::filesystem::path& core_dir,
                         const std::filesystem::path& config_path, const std::filesystem::path& log_dir) {
    const auto abs_core_dir = absolute_or_same(core_dir);
    auto cmd = new_command(absolute_or_same(core_exe).string());
    cmd.arg("run").arg("-c").arg(absolute_or_same(config_path).string());
    cmd.current_dir(core_dir);
    cmd.env("XRAY_LOCATION_ASSET", abs_core_dir.string());
    cmd.stdout_to(log_file_stdio(log_dir / "xray.log"));
    cmd.stderr_to(Stdio::null());
    auto child = cmd.spawn();
    if (!child) return Result<Child>::failure("не удалось запустить ядро: " + child.error());
    return std::move(child.value());
}

Status wait_core_port(std::uint16_t socks_port, const std::filesystem::path& log_dir) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(6);
    while (clock::now() < deadline) {
        if (loopback_connects(socks_port)) {
            engine_log("ядро слушает порт");
            return Status::success();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const std::string tail = log_tail(log_dir / "xray.log");
    engine_log("ядро не открыло порт. Хвост журнала:\n" + tail);
    return Status::failure("ядро не приняло конфиг сервера и не открыло порт.\n" + tail);
}

void stop_core(std::optional<Child>& core) {
    std::optional<Child> taken = std::move(core);
    core.reset();
    if (!taken) return;
    taken->kill();
    (void)taken->wait();
}

std::string log_tail(const std::filesystem::path& file) {
    auto data = read_whole_file(file);
    if (!data || !valid_utf8(*data)) return {};
    std::string_view text(*data);
    std::vector<std::string_view> kept;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
        }
        if (has_non_space(line)) kept.push_back(line);
    }
    std::string tail;
    for (auto line : keep_last(kept, 4)) {
        if (!tail.empty()) tail += '\n';
        tail.append(line);
    }
    return tail;
}

Stdio log_file_stdio(const std::filesystem::path& file) {
    UniqueFd fd = open_log_file(file, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd.valid()) return Stdio::null();
    return Stdio::file(std::move(fd));
}

}  // namespace engine
