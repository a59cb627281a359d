#include "engine/tunnel_scripts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "engine/text.hpp"

namespace engine {

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The teardown's lines may meet a route or an interface that is already gone.
std::string may_fail(const std::string& line) { return line + " 2>/dev/null || true"; }

// With the device named, so a split route that another VPN put in place of ours, or beside
// it, is not the one that goes.
std::string del_low_half() { return may_fail(std::string("ip route del 0.0.0.0/1 dev ") + kTunDevice); }
std::string del_high_half() { return may_fail(std::string("ip route del 128.0.0.0/1 dev ") + kTunDevice); }
std::string del_link() { return may_fail(std::string("ip link del ") + kTunDevice); }

// Unreachable routes for the two halves of the IPv6 space: more specific than any IPv6
// default route, less specific than the prefixes of the machine's own links, so IPv6 beyond
// those links fails in the connect call itself and programs fall back to IPv4 at once, while
// IPv4 goes through the tunnel. Metric 1 puts them before another VPN's routes of the same
// halves (at the default metric), which then stay for after our teardown.
constexpr const char* kIpv6Low = "::/1";
constexpr const char* kIpv6High = "8000::/1";
std::string ipv6_refusal(const char* verb, const char* half) {
    return std::string("ip -6 route ") + verb + " unreachable " + half + " metric 1 proto " + kHostRouteProto;
}

// The addresses are our own dotted-decimal formatting, so they need no quoting.
std::string host_route(const std::string& addr, const Gateway& gateway) {
    return addr + "/32 via " + shell_quote(gateway.gateway) + " dev " + shell_quote(gateway.dev) + " proto " +
           kHostRouteProto;
}

}  // namespace

std::string shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::optional<Gateway> choose_gateway(const nlohmann::json& routes) {
    if (!routes.is_array()) return std::nullopt;
    for (const auto& route : routes) {
        if (!route.is_object()) continue;
        auto gw = route.find("gateway");
        if (gw == route.end() || !gw->is_string()) continue;
        // The first route with a gateway is the one; a broken "dev" on it ends the search
        // rather than sending the server's traffic out through some later route.
        auto d = route.find("dev");
        if (d == route.end() || !d->is_string()) return std::nullopt;
        return Gateway{gw->get<std::string>(), d->get<std::string>()};
    }
    return std::nullopt;
}

bool link_is_up(const nlohmann::json& links) {
    if (!links.is_array() || links.empty()) return false;
    const auto& first = links.front();
    if (!first.is_object()) return false;
    auto state = first.find("operstate");
    return state != first.end() && state->is_string() && state->get<std::string>() != "DOWN";
}

std::optional<std::string> tun_owner(const nlohmann::json& links) {
    if (!links.is_array() || links.empty()) return std::nullopt;
    const nlohmann::json* at = &links.front();
    for (const char* key : {"linkinfo", "info_data"}) {
        if (!at->is_object()) return std::nullopt;
        auto next = at->find(key);
        if (next == at->end()) return std::nullopt;
        at = &*next;
    }
    if (!at->is_object()) return std::nullopt;
    auto user = at->find("user");
    if (user == at->end()) return std::nullopt;
    if (user->is_string()) return user->get<std::string>();
    if (user->is_number_unsigned()) return std::to_string(user->get<std::uint64_t>());
    return std::nullopt;
}

bool has_host_route(const nlohmann::json& routes, const std::string& address) {
    if (!routes.is_array()) return false;
    for (const auto& route : routes) {
        if (!route.is_object()) continue;
        auto dst = route.find("dst");
        if (dst != route.end() && dst->is_string() &&
            (dst->get<std::string>() == address || dst->get<std::string>() == address + "/32")) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ipv4_addresses(const addrinfo* answer) {
    std::vector<std::string> out;
    for (const addrinfo* ai = answer; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

std::string tunnel_owner(const char* user) {
    if (!user || !valid_utf8(user)) return "root";
    return user;
}

std::string raise_script(const std::string& owner, const Gateway& gateway,
                         const std::vector<std::string>& addresses, bool refuse_ipv6) {
    const std::string dev = kTunDevice;
    std::vector<std::string> lines = {"set -e"};
    // Before anything else, so a refusal that cannot be added (another program's route holds
    // its place) fails the raise with nothing changed: the low half goes again when the high
    // one fails.
    if (refuse_ipv6) {
        lines.push_back(ipv6_refusal("add", kIpv6Low));
        lines.push_back(ipv6_refusal("add", kIpv6High) + " || { " + ipv6_refusal("del", kIpv6Low) + "; exit 1; }");
    }
    lines.push_back("ip tuntap add dev " + dev + " mode tun user " + shell_quote(owner));
    lines.push_back(std::string("ip addr add ") + kTunAddress + "/" + kTunPrefix + " dev " + dev);
    lines.push_back("ip link set dev " + dev + " up");
    // "append": a host route to the server that turned up since it was looked for (while the
    // password prompt was open) stays first and in charge; ours waits behind it, and neither
    // fails the raise nor takes it over.
    for (const auto& addr : addresses) lines.push_back("ip route append " + host_route(addr, gateway));
    // "prepend": another VPN's split routes stay in the table, behind ours, so while we are up
    // ours carry all IPv4 traffic, and once ours are deleted theirs carry it as before.
    lines.push_back("ip route prepend 0.0.0.0/1 dev " + dev);
    lines.push_back("ip route prepend 128.0.0.0/1 dev " + dev);
    return join_lines(lines);
}

std::string teardown_script(const Gateway& gateway, const std::vector<std::string>& routes) {
    // The refusal of IPv6 is deleted whether or not the raise added it (no IPv6 in the kernel):
    // a line that finds nothing fails harmlessly.
    std::vector<std::string> lines = {del_low_half(), del_high_half(), may_fail(ipv6_refusal("del", kIpv6Low)),
                                      may_fail(ipv6_refusal("del", kIpv6High))};
    for (const auto& addr : routes) lines.push_back(may_fail("ip route del " + host_route(addr, gateway)));
    lines.push_back(del_link());
    return join_lines(lines);
}

std::string leftover_script() {
    // The list of host routes died with the run that made them; the protocol number tells
    // them from every route another program or the person set, to the server or elsewhere.
    const std::string ours = std::string("ip -4 route flush table main proto ") + kHostRouteProto;
    const std::string ours6 = std::string("ip -6 route flush table main proto ") + kHostRouteProto;
    return join_lines({del_low_half(), del_high_half(), may_fail(ours), may_fail(ours6), del_link()});
}

}  // namespace engine
