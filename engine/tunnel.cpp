#include "engine/tunnel.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/core_process.hpp"
#include "engine/log.hpp"
#include "engine/process.hpp"
#include "engine/running_instance.hpp"
#include "engine/server_address.hpp"
#include "engine/system_proxy.hpp"
#include "engine/text.hpp"
#include "engine/tunnel_scripts.hpp"

namespace engine {

namespace {

namespace fs = std::filesystem;

constexpr auto kLinkWait = std::chrono::seconds(8);
constexpr auto kLinkPause = std::chrono::milliseconds(250);

const char* const kNoPolkit =
    "для режима «весь трафик» нужен polkit (программа pkexec). Установите пакет polkit и попробуйте снова.";
const char* const kNoGateway = "не удалось определить основной шлюз — проверьте подключение к сети";
const char* const kNoServerAddress =
    "не удалось определить адрес сервера. Без отдельного маршрута до него весь трафик, включая трафик "
    "самого ядра, ушёл бы в туннель и соединение зациклилось бы.";
const char* const kRaiseRefused =
    "не удалось поднять туннель: система отказала в правах. Если окно запроса пароля не появилось, "
    "проверьте, что служба polkit запущена.";

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool have_pkexec() { return run_ok("which", {"pkexec"}); }

std::optional<Gateway> default_gateway() {
    auto routes = ip_json({"-j", "route", "show", "default"});
    if (!routes) return std::nullopt;
    return choose_gateway(*routes);
}

// The addresses that have no host route yet. One that has (set by the person or another
// program; one of ours left by an earlier run went with the clean-up before) already keeps
// the server past the tunnel; it is left as it is and is not ours to remove. When `ip` gives
// no answer the raise adds ours behind whatever is there.
std::vector<std::string> without_host_route(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    for (const auto& addr : addresses) {
        auto routes = ip_json({"-j", "route", "show", addr + "/32"});
        if (!routes || !has_host_route(*routes, addr)) out.push_back(addr);
    }
    return out;
}

// Without IPv6 in the kernel (booted with it off) there is nothing to refuse, and `ip -6`
// would fail the raise; switched off by its sysctl, the kernel still takes the routes, and
// they keep IPv6 out should it be switched on while we are up.
bool kernel_has_ipv6() {
    std::error_code ec;
    return fs::exists("/proc/sys/net/ipv6", ec);
}

std::optional<uid_t> uid_of(const std::string& user) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (!user.empty() && ec == std::errc() && end == user.data() + user.size()) return uid;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

// The device our raise makes belongs to the user in USER, who is the person running us; a
// device of anyone else's was raised for another person's run, live or not.
bool owned_by_this_user(const std::string& owner) {
    const std::string ours = tunnel_owner(std::getenv("USER"));
    if (owner == ours) return true;
    auto uid = uid_of(owner);
    if (!uid) return false;
    if (*uid == ::geteuid()) return true;
    auto our_uid = uid_of(ours);
    return our_uid && *our_uid == *uid;
}

bool lists_any(const std::optional<nlohmann::json>& routes) {
    return routes && routes->is_array() && !routes->empty();
}

// Polls until the bridge has brought the interface up, the bridge has died, or time is out.
bool wait_for_link(Child& bridge) {
    const auto deadline = std::chrono::steady_clock::now() + kLinkWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (bridge.try_wait()) return false;
        auto links = ip_json({"-j", "link", "show", kTunDevice});
        if (links && link_is_up(*links)) return true;
        std::this_thread::sleep_for(kLinkPause);
    }
    return false;
}

}  // namespace

TunnelState::~TunnelState() { teardown_tunnel(*this); }

Status bring_tunnel_up(const fs::path& core_dir, const fs::path& log_dir, const std::string& address,
                       std::uint16_t socks_port, TunnelState& tunnel) {
    const fs::path bridge = core_dir / "tun2socks";
    if (!exists_following_links(bridge)) {
        return Status::failure("не найден мост tun2socks: " + path_text(bridge) + ". Переустановите приложение.");
    }
    if (!have_pkexec()) return Status::failure(kNoPolkit);
    // A device left by a crashed run would make the raise script's first line fail.
    cleanup_stale_tunnel(bridge.parent_path());

    auto gateway = default_gateway();
    if (!gateway) return Status::failure(kNoGateway);
    engine_log("шлюз: " + gateway->gateway + " через " + gateway->dev);

    auto addresses = resolve_server_ipv4(address);
    if (addresses.empty()) return Status::failure(kNoServerAddress);
    auto unrouted = without_host_route(addresses);

    const std::string owner = tunnel_owner(std::getenv("USER"));
    if (!run_root_script(raise_script(owner, *gateway, unrouted, kernel_has_ipv6()))) {
        return Status::failure(kRaiseRefused);
    }
    tunnel.routes = std::move(unrouted);
    tunnel.gateway = *gateway;
    tunnel.up = true;

    const fs::path bridge_log = log_dir / "tun2socks.log";
    auto cmd = new_command(path_text(bridge));
    cmd.arg("--device").arg(std::string("tun://") + kTunDevice);
    cmd.arg("--proxy").arg("socks5://127.0.0.1:" + std::to_string(socks_port));
    cmd.arg("--loglevel").arg("warning");
    cmd.stdout_to(Stdio::null()).stderr_to(log_file_stdio(bridge_log));
    auto started = cmd.spawn();
    // The interface and routes stay: the caller's stop removes them with the rest.
    if (!started) return Status::failure("не удалось запустить мост: " + started.error());
    tunnel.tun2socks.emplace(std::move(started.value()));

    if (wait_for_link(*tunnel.tun2socks)) {
        engine_log("туннель поднят");
        return Status::success();
    }
    // Read before the teardown: the tail is what the bridge said about why it gave up.
    std::string tail = log_tail(bridge_log);
    teardown_tunnel(tunnel);
    return Status::failure("мост не смог открыть интерфейс.\n" + tail);
}

void teardown_tunnel(TunnelState& tunnel) {
    // The bridge goes first, so it never sees its interface vanish under it.
    if (auto bridge = std::exchange(tunnel.tun2socks, std::nullopt)) {
        bridge->kill();
        (void)bridge->wait();
    }
    if (tunnel.up) {
        (void)run_root_script(teardown_script(tunnel.gateway, tunnel.routes));
        tunnel.up = false;
    }
    tunnel.routes.clear();
    tunnel.gateway = {};
}

bool run_root_script(const std::string& script) {
    auto cmd = new_command("pkexec");
    cmd.arg("/bin/sh").arg("-c").arg(script);
    auto child = cmd.spawn();
    if (!child) return false;
    // However long the password prompt stays open.
    auto status = child.value().wait();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void cleanup_stale_tunnel(const fs::path& dir) {
    // A bridge that a running instance or another person started means its interface is in
    // use, not left over; so does another person's bridge from a copy of the program
    // elsewhere (an AppImage's own mount).
    if (kill_by_pattern(dir / "tun2socks") > 0) return;
    // Any answer at all means the interface is there. One another user owns is another
    // person's tunnel, whose routes are in use too.
    const auto link = ip_json({"-d", "-j", "link", "show", kTunDevice});
    if (link) {
        auto owner = tun_owner(*link);
        if (owner && !owned_by_this_user(*owner)) return;
    }
    const bool link_left = link.has_value();
    // A host route of ours outlives the interface (it goes through the default gateway), and
    // one left in place would be taken for the person's at the next connect and kept for good.
    // The refusal of IPv6 is on no interface at all.
    const bool routes_left =
        lists_any(ip_json({"-j", "-4", "route", "show", "table", "main", "proto", kHostRouteProto})) ||
        lists_any(ip_json({"-j", "-6", "route", "show", "table", "main", "proto", kHostRouteProto}));
    if (!link_left && !routes_left) return;
    // Read only when something is left: it scans every process of the machine.
    if (another_user_runs("tun2socks", {"--device", std::string("tun://") + kTunDevice})) return;
    if (!have_pkexec()) return;
    engine_log(link_left ? "остался интерфейс от прошлого запуска — убираю"
                         : "остались маршруты до сервера от прошлого запуска — убираю");
    (void)run_root_script(leftover_script());
}

void cleanup_stale(const fs::path& core_dir) {
    (void)kill_by_pattern(core_dir / "xray");
    cleanup_stale_tunnel(core_dir);
}

void cleanup_stale_at_start(const fs::path& core_dir, const fs::path& data_dir) {
    if (!may_clean_up_after_earlier_runs()) return;
    cleanup_stale_system_proxy(data_dir);
    cleanup_stale(core_dir);
}

void cleanup_stale_at_quit(const fs::path& core_dir) {
    if (!may_clean_up_after_earlier_runs()) return;
    cleanup_stale(core_dir);
}

}  // namespace engine
