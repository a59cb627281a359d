#pragma once
// Self-update: whether a newer version is published and how this installation gets it
// (check_update), and the download, verification, install and restart (install_update).
// Both build a fresh updater from the packaged configuration on every call. The page stops
// an install under way by calling install_update again with {"cancel": true}.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace app {

// 0: runs as an AppImage; 1: under /usr with pacman; 2: under /usr with dpkg; 3: anything else.
using InstallKind = std::uint8_t;

inline constexpr const char* kPacmanHint = "sudo pacman -Syu velmora-vpn";
inline constexpr const char* kDpkgHint = "sudo apt install ./VelmoraVPN.deb";
// What a stopped install fails with.
inline constexpr const char* kUpdateStopped = "обновление остановлено";

// What detect_install_kind looks at, gathered beforehand.
struct InstallFacts {
    bool appimage_set = false;          // APPIMAGE is set and not empty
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
// Once `stop` is set it fails with kUpdateStopped, and nothing is installed.
shell::CommandResult install_update(const shell::AppHandle& app, std::shared_ptr<const std::atomic<bool>> stop);

// Stops every install under way: the page's stop and the quit.
void stop_installs();
// For the start of an AppImage: removes the partial downloads that an earlier run, ended in
// the middle of one, left beside it.
void remove_abandoned_updates();

// The command table's runners: both start a task and answer from it.
void run_check_update(shell::AppHandle& app, shell::Invocation& call);
void run_install_update(shell::AppHandle& app, shell::Invocation& call);

// {"downloaded","total"}, in this order.
nlohmann::ordered_json update_progress(std::uint64_t downloaded, std::uint64_t total);

}  // namespace app
