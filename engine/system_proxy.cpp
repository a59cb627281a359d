#include "engine/system_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/kioslaverc.hpp"
#include "engine/log.hpp"
#include "engine/private_file.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"

namespace engine {

namespace {

constexpr const char* kGsettings = "gsettings";
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kIgnoreHosts =
    "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']";

constexpr const char* kNoToolText =
    "не удалось настроить системный прокси: не нашлись ни gsettings, ни kwriteconfig. "
    "Воспользуйтесь режимом «весь трафик» либо укажите прокси 127.0.0.1 в программе вручную.";

bool gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
    return run_ok(kGsettings, {"set", schema, key, value});
}

std::string gsettings_get(const std::string& schema, const std::string& key) {
    return run_stdout(kGsettings, {"get", schema, key}).value_or("");
}

bool kde_write(const std::string& writer, const std::string& key, const std::string& value) {
    return run_ok(writer, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
}

// Only the mode, the http host and the http port decide the GNOME result: without them no
// application would use the core. The SOCKS keys and the ignore list merely help.
bool enable_gnome(const std::string& http, const std::string& socks) {
    bool counted = true;
    counted &= gsettings_set(kProxySchema, "mode", "'manual'");
    counted &= gsettings_set(kHttpSchema, "host", kLoopback);
    counted &= gsettings_set(kHttpSchema, "port", http);
    counted &= gsettings_set(kHttpsSchema, "host", kLoopback);
    counted &= gsettings_set(kHttpsSchema, "port", http);
    gsettings_set(kSocksSchema, "host", kLoopback);
    gsettings_set(kSocksSchema, "port", socks);
    gsettings_set(kProxySchema, "ignore-hosts", kIgnoreHosts);
    return counted;
}

// KDE's own notation for a proxy address: scheme and host, a space, then the port.
std::string kde_address(const std::string& http) { return std::string("http://") + kLoopback + " " + http; }

bool enable_kde(const std::string& http) {
    const std::string address = kde_address(http);
    bool any = false;
    for (const auto& writer : kde_config_writers()) {
        any |= kde_write(writer, "ProxyType", "1");
        kde_write(writer, "httpProxy", address);
        kde_write(writer, "httpsProxy", address);
    }
    return any;
}

bool manual(const std::string& mode) { return mode.find("manual") != std::string::npos; }

// The keys that decide where applications send their traffic, as `gsettings get` prints them.
struct GnomeProxy {
    std::string mode;
    std::string host;
    std::string port;
};

std::string gnome_value(const char* schema, const char* key) { return trim_unicode(gsettings_get(schema, key)); }

GnomeProxy read_gnome_proxy() {
    return {gnome_value(kProxySchema, "mode"), gnome_value(kHttpSchema, "host"), gnome_value(kHttpSchema, "port")};
}

// The proxy as the stop's check reads it: the host and the port only while the mode is manual.
std::optional<GnomeProxy> manual_gnome_proxy() {
    std::string mode = gnome_value(kProxySchema, "mode");
    if (!manual(mode)) return std::nullopt;
    return GnomeProxy{std::move(mode), gnome_value(kHttpSchema, "host"), gnome_value(kHttpSchema, "port")};
}

// The desktop's settings are shared with the user: switch them off only while they still
// say what this program wrote, on one of its ports.
bool points_at_us(const GnomeProxy& now, const std::vector<std::uint16_t>& ports) {
    if (now.host.find(kLoopback) == std::string::npos) return false;
    for (const std::uint16_t port : ports) {
        if (now.port == std::to_string(port)) return true;
    }
    return false;
}

// KDE is judged by its own file: GNOME's keys may be gone, unreadable or changed by hand
// while kioslaverc still sends KDE's applications to a port where nothing listens.
bool points_at_us(const KdeProxy& now, const std::vector<std::uint16_t>& ports) {
    if (now.type != "1") return false;
    for (const std::uint16_t port : ports) {
        if (now.http == kde_address(std::to_string(port))) return true;
    }
    return false;
}

// What a switch-off takes back: GNOME's proxy, and KDE's through the writers found (none
// when KDE's proxy is not ours).
struct Ours {
    bool gnome = false;
    std::vector<std::string> kde_writers;
    bool any() const { return gnome || !kde_writers.empty(); }
};

std::vector<std::string> kde_writers_if(bool ours) { return ours ? kde_config_writers() : std::vector<std::string>{}; }

// A desktop whose session bus is gone takes the change and drops it, gsettings still exiting
// 0: only reading GNOME's mode and kioslaverc back tells whether it went through.
bool switch_off(const Ours& ours) {
    if (ours.gnome) gsettings_set(kProxySchema, "mode", "'none'");
    for (const auto& writer : ours.kde_writers) kde_write(writer, "ProxyType", "0");
    const bool gnome_on = ours.gnome && manual(gsettings_get(kProxySchema, "mode"));
    const bool kde_on = !ours.kde_writers.empty() && read_kde_proxy().type == "1";
    if (gnome_on || kde_on) {
        engine_log("системный прокси не выключился — попробую снова при следующем запуске");
        return false;
    }
    engine_log(ours.gnome ? "системный прокси выключен" : "системный прокси KDE выключен");
    return true;
}

std::filesystem::path record_path(const std::filesystem::path& data_dir) { return data_dir / "system-proxy"; }

// After the port, a line each for GNOME's mode, http host and http port as they were before
// the switch-on, then KDE's ProxyType and httpProxy: the label, then the text. Then a line
// for each older port that a record before this one still owed.
constexpr std::string_view kBeforeLabels[3] = {"before-mode ", "before-http-host ", "before-http-port "};
constexpr std::string_view kKdeBeforeLabels[2] = {"before-kde-proxy-type ", "before-kde-http-proxy "};
constexpr std::string_view kOlderPortLabel = "older-http-port ";

struct Record {
    // The recording connect's own port first, then older ones whose proxy is still left.
    std::vector<std::uint16_t> ports;
    // What the desktops held before the switch-on; a record of an older version has only
    // the port, or GNOME's alone.
    std::optional<GnomeProxy> before;
    std::optional<KdeProxy> kde_before;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

std::string record_text(const Record& record) {
    std::string text = std::to_string(record.ports.front()) + "\n";
    if (record.before) {
        text += std::string(kBeforeLabels[0]) + record.before->mode + "\n";
        text += std::string(kBeforeLabels[1]) + record.before->host + "\n";
        text += std::string(kBeforeLabels[2]) + record.before->port + "\n";
    }
    if (record.kde_before) {
        text += std::string(kKdeBeforeLabels[0]) + record.kde_before->type + "\n";
        text += std::string(kKdeBeforeLabels[1]) + record.kde_before->http + "\n";
    }
    for (std::size_t i = 1; i < record.ports.size(); ++i)
        text += std::string(kOlderPortLabel) + std::to_string(record.ports[i]) + "\n";
    return text;
}

// A manual proxy that the recorded switch-on left, whole or cut short after any of its
// steps. The mode, the host and the port are written in that order, so a cut leaves the
// later ones as they were before; a state that is all as it was before is the person's own.
// Once the port is ours every later step leaves the check as it is, KDE's steps included.
bool left_by_switch_on(const GnomeProxy& now, const Record& record) {
    if (points_at_us(now, record.ports)) return true;
    if (!record.before || now.port != record.before->port) return false;
    const GnomeProxy& before = *record.before;
    if (now.host.find(kLoopback) != std::string::npos) return !manual(before.mode) || now.host != before.host;
    return now.host == before.host && !manual(before.mode);
}

// KDE's three writes go type, address, address: one cut after the type leaves KDE switched
// on with the address it held before.
bool left_by_switch_on(const KdeProxy& now, const Record& record) {
    if (points_at_us(now, record.ports)) return true;
    const auto& before = record.kde_before;
    return before && now.type == "1" && before->type != "1" && now.http == before->http;
}

// Nothing when there is no record or its port is not one.
std::optional<Record> read_record(const std::filesystem::path& data_dir) {
    std::ifstream in(record_path(data_dir));
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    const auto own_port = port_number(text);
    if (!own_port) return std::nullopt;
    Record record;
    record.ports.push_back(*own_port);
    std::optional<std::string> values[3], kde_values[2];
    auto take = [](const std::string& line, std::string_view label, std::optional<std::string>& value) {
        if (line.rfind(label, 0) == 0) value = line.substr(label.size());
    };
    for (std::string line; std::getline(in, line);) {
        for (int i = 0; i < 3; ++i) take(line, kBeforeLabels[i], values[i]);
        for (int i = 0; i < 2; ++i) take(line, kKdeBeforeLabels[i], kde_values[i]);
        if (line.rfind(kOlderPortLabel, 0) == 0) {
            if (const auto port = port_number(std::string_view(line).substr(kOlderPortLabel.size())))
                record.ports.push_back(*port);
        }
    }
    if (values[0] && values[1] && values[2]) record.before = GnomeProxy{*values[0], *values[1], *values[2]};
    if (kde_values[0] && kde_values[1]) record.kde_before = KdeProxy{*kde_values[0], *kde_values[1]};
    return record;
}

// The port among the record's that the settings point at, if any.
template <typename Proxy>
std::optional<std::uint16_t> port_in_use(const Proxy& now, const Record& record) {
    for (const std::uint16_t port : record.ports) {
        if (points_at_us(now, std::vector<std::uint16_t>{port})) return port;
    }
    return std::nullopt;
}

// Each desktop whose proxy the recorded switch-on (or an older one it still owes) left, whole
// or cut short.
Ours left_by_switch_on(const Record& record) {
    Ours ours;
    const auto now = manual_gnome_proxy();
    ours.gnome = now && left_by_switch_on(*now, record);
    ours.kde_writers = kde_writers_if(left_by_switch_on(read_kde_proxy(), record));
    return ours;
}

// What the desktops hold before the switch-on of a connect on http_port. A record still here
// is one whose switch-off did not take: where the desktops still hold what its switch-on
// left, the earlier state is the one it kept, not our own leftover, and its port stays ours
// until a stop or a start has switched that proxy off.
Record record_for_switch_on(const std::filesystem::path& data_dir, std::uint16_t http_port) {
    Record next{{http_port}, read_gnome_proxy(), read_kde_proxy()};
    const auto older = read_record(data_dir);
    if (!older) return next;
    auto keep = [&](std::optional<std::uint16_t> port) {
        if (port && std::find(next.ports.begin(), next.ports.end(), *port) == next.ports.end())
            next.ports.push_back(*port);
    };
    const GnomeProxy gnome_now = *next.before;
    if (manual(gnome_now.mode) && left_by_switch_on(gnome_now, *older)) {
        next.before = older->before;
        keep(port_in_use(gnome_now, *older));
    }
    const KdeProxy kde_now = *next.kde_before;
    if (left_by_switch_on(kde_now, *older)) {
        next.kde_before = older->kde_before;
        keep(port_in_use(kde_now, *older));
    }
    return next;
}

void forget_system_proxy(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(record_path(data_dir), ec);
}

}  // namespace

void remember_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port) {
    // Read before anything is written: the start after a run killed between two steps of
    // the switch-on tells the keys it had not reached yet by these values.
    const Record record = record_for_switch_on(data_dir, http_port);
    // A proxy without its record only loses the crash repair.
    (void)write_private_file(record_path(data_dir), record_text(record));
}

void take_back_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port) {
    // Without its record (a write that failed) the connection's port alone tells ours.
    Record record = read_record(data_dir).value_or(Record{{http_port}});
    if (std::find(record.ports.begin(), record.ports.end(), http_port) == record.ports.end())
        record.ports.insert(record.ports.begin(), http_port);
    // A switch-off that the desktop did not take leaves the record to the next start.
    const Ours ours = left_by_switch_on(record);
    if (!ours.any() || switch_off(ours)) forget_system_proxy(data_dir);
}

void cleanup_stale_system_proxy(const std::filesystem::path& data_dir) {
    if (const auto record = read_record(data_dir)) {
        if (const Ours ours = left_by_switch_on(*record); ours.any()) {
            engine_log("системный прокси остался от прошлого запуска — выключаю");
            // One that did not take keeps the record for the start after this one.
            if (!switch_off(ours)) return;
        }
    }
    forget_system_proxy(data_dir);
}

std::vector<std::string> kde_config_writers() {
    std::vector<std::string> found;
    for (const char* name : {"kwriteconfig6", "kwriteconfig5"}) {
        if (run_ok("which", {name})) found.emplace_back(name);
    }
    return found;
}

Status enable_system_proxy(std::uint16_t http_port, std::uint16_t socks_port) {
    const std::string http = std::to_string(http_port);
    const std::string socks = std::to_string(socks_port);
    // Both desktops are always tried: a GNOME session may still run KDE applications.
    const bool gnome = enable_gnome(http, socks);
    const bool kde = enable_kde(http);
    if (!gnome && !kde) return Status::failure(kNoToolText);
    engine_log("системный прокси включён: http " + http + ", socks " + socks);
    return Status::success();
}

bool disable_system_proxy(std::uint16_t http_port) {
    // A record of the port alone claims only what points at that port.
    const Ours ours = left_by_switch_on(Record{{http_port}});
    return !ours.any() || switch_off(ours);
}

}  // namespace engine
