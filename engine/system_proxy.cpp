#include "engine/system_proxy.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/log.hpp"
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

// The desktop's settings are shared with the user: switch them off only while they still
// say what this program wrote.
bool gnome_points_at_us(const std::string& http) {
    if (gsettings_get(kProxySchema, "mode").find("manual") == std::string::npos) return false;
    const std::string host = gsettings_get(kHttpSchema, "host");
    const std::string port = gsettings_get(kHttpSchema, "port");
    return host.find(kLoopback) != std::string::npos && trim_unicode(port) == http;
}

std::filesystem::path record_path(const std::filesystem::path& data_dir) { return data_dir / "system-proxy"; }

// The recorded HTTP port; nothing when there is no record or it is not one.
std::optional<std::uint16_t> recorded_http_port(const std::filesystem::path& data_dir) {
    std::ifstream in(record_path(data_dir));
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace

void remember_system_proxy(const std::filesystem::path& data_dir, std::uint16_t http_port) {
    const auto path = record_path(data_dir);
    auto part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << http_port << "\n";
        out.flush();
        if (!out) return;  // a proxy without its record only loses the crash repair
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
}

void forget_system_proxy(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(record_path(data_dir), ec);
}

void cleanup_stale_system_proxy(const std::filesystem::path& data_dir) {
    auto port = recorded_http_port(data_dir);
    forget_system_proxy(data_dir);
    if (!port || !gnome_points_at_us(std::to_string(*port))) return;
    engine_log("системный прокси остался от прошлого запуска — выключаю");
    disable_system_proxy(*port);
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

void disable_system_proxy(std::uint16_t http_port) {
    if (!gnome_points_at_us(std::to_string(http_port))) return;
    gsettings_set(kProxySchema, "mode", "'none'");
    for (const auto& writer : kde_config_writers()) kde_write(writer, "ProxyType", "0");
    engine_log("системный прокси выключен");
}

}  // namespace engine
