#include "engine/engine_state.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "engine/core_config.hpp"
#include "engine/log.hpp"
#include "engine/private_file.hpp"
#include "engine/system_proxy.hpp"
#include "engine/text.hpp"

namespace engine {

namespace {

const char* mode_text(ConnectionMode mode) { return mode == ConnectionMode::tun ? "весь трафик" : "прокси"; }

void choose_ports(EngineState& s) {
    const PortPair ports = pick_ports();
    s.socks_port = ports.socks;
    s.http_port = ports.http;
    if (s.socks_port != kPreferredSocksPort || s.http_port != kPreferredHttpPort) {
        engine_log("привычные порты заняты, берём свои: socks " + std::to_string(s.socks_port) + ", http " +
                   std::to_string(s.http_port));
    }
}

Status start_and_wait_core(EngineState& s, const std::filesystem::path& core_exe,
                           const std::filesystem::path& config_path) {
    Result<Child> core = start_core(core_exe, s.core_dir, config_path, s.log_dir);
    if (!core) return Status::failure(core.error());
    // Stored before the wait, so a core that never opens its port is killed by the failure path.
    s.core = std::move(core.value());
    return wait_core_port(s.socks_port, s.log_dir);
}

Status mode_step(EngineState& s, const ServerEntry& server) {
    if (s.mode == ConnectionMode::tun)
        return bring_tunnel_up(s.core_dir, s.log_dir, server.address, s.socks_port, s.tunnel);
    // Recorded before the change: a run killed while switching on leaves its record too.
    remember_system_proxy(s.log_dir, s.http_port);
    s.system_proxy_set = true;
    return enable_system_proxy(s.http_port, s.socks_port);
}

// Everything after the opening stop; the first failure text ends it.
Status connect_steps(EngineState& s, const ServerEntry& server) {
    choose_ports(s);
    engine_log("подключение: сервер «" + server.name + "», режим " + mode_text(s.mode));

    const std::filesystem::path core_exe = s.core_dir / "xray";
    const std::string core_text = path_text(core_exe);
    engine_log("ядро: " + core_text);
    std::error_code ec;
    if (!std::filesystem::exists(core_exe, ec))
        return Status::failure("не найдено ядро Xray: " + core_text + ". Переустановите приложение.");

    make_private_dir(s.log_dir);  // a failure shows in the next step
    const std::filesystem::path config_path = s.log_dir / "xray-config.json";
    if (Status st = write_core_config(server.config, s.socks_port, s.http_port, config_path); !st) return st;
    if (Status st = start_and_wait_core(s, core_exe, config_path); !st) return st;
    return mode_step(s, server);
}

}  // namespace

const char* wire_text(ConnectionMode mode) { return mode == ConnectionMode::tun ? "tun" : "proxy"; }

const char* wire_text(ConnectionState state) {
    switch (state) {
        case ConnectionState::connecting: return "connecting";
        case ConnectionState::connected: return "connected";
        case ConnectionState::disconnected: break;
    }
    return "disconnected";
}

EngineState::EngineState(std::filesystem::path core_dir_, std::filesystem::path log_dir_)
    : core_dir(std::move(core_dir_)), log_dir(std::move(log_dir_)) {}

// Only engine_stop leaves a record disconnected once a connect has begun, so a disconnected
// record has nothing up to take down; its last owner may then be any thread, even one that
// runs while the process exits, and nothing is started from there.
EngineState::~EngineState() {
    if (state != ConnectionState::disconnected) engine_stop(*this);
}

Status engine_connect(EngineState& s, const ServerEntry& server, bool tun) {
    // Whatever the last connect set up goes first, so a connect while connected needs no
    // disconnect; the proxy check still compares with the previous connection's HTTP port.
    engine_stop(s);
    s.state = ConnectionState::connecting;
    s.mode = tun ? ConnectionMode::tun : ConnectionMode::proxy;

    Status st = connect_steps(s, server);
    if (!st) {
        engine_log("отказ: " + st.error());
        engine_stop(s);
        return st;
    }
    s.state = ConnectionState::connected;
    return Status::success();
}

void engine_stop(EngineState& s) {
    // The proxy goes before the core so that no application is left pointed at a port
    // where nothing listens any more.
    if (std::exchange(s.system_proxy_set, false)) take_back_system_proxy(s.log_dir, s.http_port);
    teardown_tunnel(s.tunnel);
    stop_core(s.core);
    s.state = ConnectionState::disconnected;
}

}  // namespace engine
