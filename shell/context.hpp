#pragma once
// The configuration a shell application is built from. A program fills one Context at build
// time (its packaged configuration) and hands it to Builder::run; the shell only reads it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/access_list.hpp"
#include "shell/asset_table.hpp"
#include "shell/page_request.hpp"
#include "shell/semver.hpp"

namespace shell {

struct Identity {
    std::string product_name;
    std::string version;      // text form; parsed into PackageInfo::version
    std::string identifier;   // reverse-DNS; names the per-user data directory
    std::string package_name; // also the executable's and the resource directory's name
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    bool create = true;             // created when the event loop is ready
    std::string url = "index.html"; // page file, resolved against the app origin
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width, min_height;
    std::optional<int> max_width, max_height;
    bool center = false;
    bool decorations = true;
    bool dark_theme = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool shadow = true;
    bool zoom_hotkeys = false;
    bool incognito = false;
};

// Raw pixels, rows top to bottom, 4 bytes a pixel (R, G, B, A).
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// Settings of the self-updater component; the shell only keeps them for it.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct Context {
    Identity identity;
    PackageInfo package;
    // The custom URI scheme the page is served under, as "<scheme>://localhost/".
    std::string scheme;
    std::vector<WindowConfig> windows;
    ContentPolicy policy;
    AccessList access;
    std::optional<RgbaImage> default_window_icon;
    const AssetTable* assets = nullptr;
    UpdaterSettings updater;
    // Where the web view keeps its website data. Unset: the per-user data directory of
    // the identifier. Tests point it at a directory of their own.
    std::optional<std::filesystem::path> data_dir;
};

}  // namespace shell
