#pragma once
// The all-traffic tunnel: the TUN interface vmvpn0, its routes (set by root scripts through
// pkexec) and the tun2socks bridge.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/child.hpp"
#include "engine/result.hpp"
#include "engine/tunnel_scripts.hpp"

namespace engine {

struct TunnelState {
    std::vector<std::string> routes;  // server IPv4 addresses given a /32 host route
    Gateway gateway;                  // the default route those host routes go through
    std::optional<Child> tun2socks;   // the running bridge
    bool up = false;                  // interface and routes installed by root

    TunnelState() = default;
    TunnelState(TunnelState&&) = delete;
    TunnelState& operator=(TunnelState&&) = delete;
    ~TunnelState();
};

Status bring_tunnel_up(const std::filesystem::path& core_dir, const std::filesystem::path& log_dir,
                       const std::string& address, std::uint16_t socks_port, TunnelState& tunnel);
void teardown_tunnel(TunnelState& tunnel);
bool run_root_script(const std::string& script);
void cleanup_stale_tunnel(const std::filesystem::path& dir);
void cleanup_stale(const std::filesystem::path& core_dir);
// The start's clean-up (after hold_instance_lock): what an earlier run left, the desktop's
// proxy included; nothing at all while another instance runs, whose core, tunnel and proxy
// are live, or while the lock could not be had, when that cannot be told.
void cleanup_stale_at_start(const std::filesystem::path& core_dir, const std::filesystem::path& data_dir);
// The quit's: the same as cleanup_stale, on the same condition.
void cleanup_stale_at_quit(const std::filesystem::path& core_dir);

}  // namespace engine
