#pragma once
// Self-update: whether a newer version is published and how this installation gets it
// (check_update), and the download, verification, install and restart (install_update).
// Both build a fresh updater from the packaged configuration on every call.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace app {

// 0: runs as an AppImage; 1: under /usr with pacman; 2: under /usr with dpkg; 3: anything else.
using InstallKind = std::uint8_t;

inline constexpr const char* kPacmanHint = "sudo pacman -Syu velmora-vpn";
inline constexpr const char* kDpkgHint = "sudo apt install ./VelmoraVPN.deb";

// What detect_install_kind looks at, gathered beforehand.
struct InstallFacts {
    bool appimage_set = false;          // APPIMAGE is set, to any value
    std::filesystem::path executable;   // empty when unknown
    bool has_pacman = false;            // /usr/bin/pacman exists
    bool has_dpkg = false;              // /usr/bin/dpkg exists
};

InstallKind install_kind_for(const InstallFacts& facts);
// The same on this process's environment and file system; never fails.
InstallKind detect_install_kind();

// UpdateCheckReply: {"version","notes","can_install","command","failed"}, in this order.
nlohmann::ordered_json check_update(const shell::AppHandle& app);
// The same for an install kind found beforehand.
nlohmann::ordered_json check_update(const shell::AppHandle& app, InstallKind kind);
// Fails with the user's text; on success the program restarts and this does not return.
shell::CommandResult install_update(const shell::AppHandle& app);

// The command table's runners: both start a task and answer from it.
void run_check_update(shell::AppHandle& app, shell::Invocation& call);
void run_install_update(shell::AppHandle& app, shell::Invocation& call);

// {"downloaded","total"}, in this order.
nlohmann::ordered_json update_progress(std::uint64_t downloaded, std::uint64_t total);

}  // namespace app
