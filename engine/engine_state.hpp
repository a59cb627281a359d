#pragma once
// What the program has set up on the machine, and the two operations that change it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/child.hpp"
#include "engine/core_process.hpp"
#include "engine/result.hpp"
#include "engine/server_list.hpp"
#include "engine/tunnel.hpp"

namespace engine {

enum class ConnectionMode : std::uint8_t { proxy = 0, tun = 1 };
enum class ConnectionState : std::uint8_t { disconnected = 0, connecting = 1, connected = 2 };

const char* wire_text(ConnectionMode mode);
const char* wire_text(ConnectionState state);

struct EngineState {
    std::filesystem::path core_dir;
    std::filesystem::path log_dir;
    TunnelState tunnel;
    std::optional<Child> core;
    std::uint16_t socks_port = kPreferredSocksPort;
    std::uint16_t http_port = kPreferredHttpPort;
    ConnectionMode mode = ConnectionMode::proxy;
    ConnectionState state = ConnectionState::disconnected;
    // This record's connect pointed the desktop's proxy at its ports, and no stop has taken it
    // back yet. Another instance's proxy may name the same ports: only this one is ours.
    bool system_proxy_set = false;

    EngineState(std::filesystem::path core_dir, std::filesystem::path log_dir);
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;
    // Stops first unless stopped already: a core, a tunnel or a system proxy never outlives
    // the record.
    ~EngineState();
};

// Caller holds the EngineState mutex for the whole call.
Status engine_connect(EngineState& state, const ServerEntry& server, bool tun);
void engine_stop(EngineState& state);

}  // namespace engine
