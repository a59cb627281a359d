#include "engine/system_proxy.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

bool enable_kde(const std::string& http) {
    // KDE's own notation for a proxy address: scheme and host, a space, then the port.
    const std::string address = std::string("http://") + kLoopback + " " + http;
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
// say what this program wrote.
bool points_at_us(const GnomeProxy& now, const std::string& http) {
    return now.host.find(kLoopback) != std::string::npos && now.port == http;
}

// A desktop whose session bus is gone takes the change and drops it, gsettings still exiting
// 0: only reading the mode back tells whether it went through.
bool switch_off() {
    gsettings_set(kProxySchema, "mode", "'none'");
    for (const auto& writer : kde_config_writers()) kde_write(writer, "ProxyType", "0");
    if (manual(gsettings_get(kProxySchema, "mode"))) {
        engine_log("системный прокси не выключился — попробую снова при следующем запуске");
        return false;
    }
    engine_log("системный прокси выключен");
    return true;
}

std::filesystem::path record_path(const std::filesystem::path& data_dir) { return data_dir / "system-proxy"; }

// After the port, a line each for the mode, the http host and the http port as they were
// before the switch-on: the label, then the text.
constexpr std::string_view kBeforeLabels[3] = {"before-mode ", "before-http-host ", "before-http-port "};

struct Record {
    std::uint16_t http_port = 0;
    // What the desktop held before the switch-on; a record of an older version has only the port.
    std::optional<GnomeProxy> before;
};

// A manual proxy that the recorded switch-on left, whole or cut short after any of its
// steps. The mode, the host and the port are written in that order, so a cut leaves the
// later ones as they were before; a state that is all as it was before is the person's own.
// Once the port is ours every later step leaves the check as it is, KDE's steps included.
bool left_by_switch_on(const GnomeProxy& now, const Record& record) {
    if (points_at_us(now, std::to_string(record.http_port))) return true;
    if (!record.before || now.port != record.before->port) return false;
    const GnomeProxy& before = *record.before;
    if (now.host.find(kLoopback) != std::string::npos) return !manual(before.mode) || now.host != before.host;
    return now.host == before.host && !manual(before.mode);
}

// Nothing when there is no record or its port is not one.
std::optional<Record> read_record(const std::filesystem::path& data_dir) {
    std::ifstream in(record_path(data_dir));
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    Record record;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), record.http_port);
    if (ec != std::errc() || end != text.data() + text.size() || record.http_port == 0) return std::nullopt;
    std::optional<std::string> values[3];
    for (std::string line; std::getline(in, line);) {
        for (int i = 0; i < 3; ++i) {
            if (line.rfind(kBeforeLabels[i], 0) == 0) values[i] = line.substr(kBeforeLabels[i].size());
        }
    }
    if (values[0] && values[1] && values[2]) record.before = GnomeProxy{*values[0], *values[1], *values[2]};
    return record;
}

}  // namespace

void remember_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port) {
    // Read before anything is written: the start after a run killed between two steps of
    // the switch-on tells the keys it had not reached yet by these values.
    const GnomeProxy before = read_gnome_proxy();
    std::ostringstream out;
    out << http_port << "\n"
        << kBeforeLabels[0] << before.mode << "\n"
        << kBeforeLabels[1] << before.host << "\n"
        << kBeforeLabels[2] << before.port << "\n";
    // A proxy without its record only loses the crash repair.
    (void)write_private_file(record_path(data_dir), out.str());
}

void forget_system_proxy(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(record_path(data_dir), ec);
}

void cleanup_stale_system_proxy(const std::filesystem::path& data_dir) {
    if (const auto record = read_record(data_dir)) {
        if (const auto now = manual_gnome_proxy(); now && left_by_switch_on(*now, *record)) {
            engine_log("системный прокси остался от прошлого запуска — выключаю");
            // One that did not take keeps the record for the start after this one.
            if (!switch_off()) return;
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
    const auto now = manual_gnome_proxy();
    if (!now || !points_at_us(*now, std::to_string(http_port))) return true;
    return switch_off();
}

}  // namespace engine
