#pragma once
// Desktops with KDE's proxy switched on by a connect, where GNOME's settings do not say so
// (gone, unreadable, or changed by hand), and what the person may have set in KDE since:
// one table for every end of a connection (a stop, the quit, the start after a kill).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_sandbox.hpp"

namespace support {

struct KdeDesktop {
    const char* what;
    DesktopSandbox::Gnome gnome;
    // What the person set after the connect, GNOME (schema, key, value; keyfile desktops
    // only) and KDE (key, value).
    std::vector<std::vector<std::string>> gnome_change;
    std::vector<std::pair<std::string, std::string>> kde_change;
    // KDE's ProxyType afterwards: "0" where the end switched it off.
    std::string kde_type_after;
    // GNOME's mode afterwards, on a keyfile desktop.
    std::optional<std::string> gnome_mode_after;
    // What the switch-off logs; empty when nothing was ours.
    std::vector<std::string> switch_off_lines;
};

inline const char* const kKdeOffLine = "системный прокси KDE выключен";
inline const char* const kOffLine = "системный прокси выключен";

inline std::vector<KdeDesktop> kde_desktops() {
    using Gnome = DesktopSandbox::Gnome;
    const std::vector<std::string> mode_none = {"org.gnome.system.proxy", "mode", "'none'"};
    const std::vector<std::string> own_port = {"org.gnome.system.proxy.http", "port", "3128"};
    return {
        {"KDE without gsettings", Gnome::missing, {}, {}, "0", {}, {kKdeOffLine}},
        {"gsettings without GNOME's proxy schema", Gnome::no_proxy_schema, {}, {}, "0", {}, {kKdeOffLine}},
        {"gsettings without dconf (memory backend)", Gnome::memory, {}, {}, "0", {}, {kKdeOffLine}},
        {"dconf whose service cannot be reached", Gnome::dconf_unreachable, {}, {}, "0", {}, {kKdeOffLine}},
        {"both desktops, GNOME's proxy switched off by hand", Gnome::keyfile, {mode_none}, {}, "0", "'none'",
         {kKdeOffLine}},
        {"both desktops, GNOME's proxy pointed elsewhere by hand", Gnome::keyfile, {own_port}, {}, "0", "'manual'",
         {kKdeOffLine}},
        {"both desktops as the connect left them", Gnome::keyfile, {}, {}, "0", "'none'", {kOffLine}},
        {"KDE without gsettings, the person chose a PAC file", Gnome::missing, {}, {{"ProxyType", "2"}}, "2", {}, {}},
        {"KDE without gsettings, the person's own proxy", Gnome::missing, {}, {{"httpProxy", "http://proxy.lan 3128"}},
         "1", {}, {}},
        {"KDE without gsettings, a proxy of the person's on loopback", Gnome::missing, {},
         {{"httpProxy", "http://127.0.0.1 3128"}}, "1", {}, {}},
        {"both desktops, the person's own KDE proxy", Gnome::keyfile, {}, {{"httpProxy", "http://proxy.lan 3128"}}, "1",
         "'none'", {kOffLine}},
    };
}

// The person's changes of the case, made on the sandbox's desktop.
inline void make_persons_changes(const DesktopSandbox& desk, const KdeDesktop& c) {
    for (const auto& g : c.gnome_change) desk.gsettings_set(g[0], g[1], g[2]);
    for (const auto& [key, value] : c.kde_change) desk.kde_set(key, value);
}

}  // namespace support
