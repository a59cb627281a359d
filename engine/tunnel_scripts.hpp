#pragma once
// The pure half of the all-traffic tunnel: the root scripts, the shell quoting that keeps
// outside values inert inside them, and the readings of `ip -j` output and resolver answers.
// Nothing here runs a process, so every case can be driven directly by a test.
#include <netdb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine {

inline constexpr const char* kTunDevice = "vmvpn0";
inline constexpr const char* kTunAddress = "198.18.0.1";
inline constexpr const char* kTunPrefix = "24";
// The routing protocol number the server's host routes and the refusal of IPv6 carry
// (unassigned in rtnetlink.h and rt_protos), so that ours can be told from one another
// program or the person set to the same place, and only ours is deleted.
inline constexpr const char* kHostRouteProto = "86";

// One single-quoted shell word that the shell hands on unchanged, whatever the value holds:
// a ' inside is written as '\''.
std::string shell_quote(std::string_view value);

// The default route the server's host routes go through.
struct Gateway {
    std::string gateway;
    std::string dev;
};

// From the value of `ip -j route show default`: the first element that is an object with a
// string "gateway"; its "dev" must be a string too. Nothing when the value is not an array,
// no element qualifies, or the chosen element's "dev" is not a string.
std::optional<Gateway> choose_gateway(const nlohmann::json& routes);

// From the value of `ip -j link show vmvpn0`: true when the first element is an object whose
// "operstate" is a string other than "DOWN" (TUN devices usually report "UNKNOWN").
bool link_is_up(const nlohmann::json& links);

// From the value of `ip -d -j link show vmvpn0`: the owner of the TUN device, its
// "linkinfo"."info_data"."user", which `ip` gives as a user name, or as the uid where that
// has no name (then in decimal here). Nothing when the device has no owner (anyone may
// attach to it) or the value has another shape.
std::optional<std::string> tun_owner(const nlohmann::json& links);

// From the value of `ip -j route show ADDRESS/32`: true when it lists a route whose "dst" is
// that address (`ip` prints a host route without its "/32"), whatever its gateway or metric.
bool has_host_route(const nlohmann::json& routes, const std::string& address);

// The IPv4 addresses of a resolver answer in dotted decimal, in the answer's order, each once.
std::vector<std::string> ipv4_addresses(const addrinfo* answer);

// The interface's owner: the value of USER (empty stays empty), or "root" when it is unset
// (a null pointer) or not valid UTF-8.
std::string tunnel_owner(const char* user);

// Lines joined by single line feeds, no line feed at the end. `addresses` are the server's
// addresses that get a host route, dotted-decimal texts of our own formatting
// (ipv4_addresses); owner, gateway and device come from outside and enter the script quoted.
// Every route is added beside what is there, never in its place: split routes in front of
// any others of the same destination, host routes behind any others. With `refuse_ipv6`
// (where the kernel has IPv6) IPv6 to anywhere beyond the machine's own links is refused
// first, both halves or neither, and a refusal that cannot be added fails the script.
std::string raise_script(const std::string& owner, const Gateway& gateway,
                         const std::vector<std::string>& addresses, bool refuse_ipv6);
// Every line may fail without stopping the rest, so it can run twice without harm. `routes`:
// the host routes the raise added through `gateway`, and only those; each is deleted by all
// it was added with, so a route that took its place stays.
std::string teardown_script(const Gateway& gateway, const std::vector<std::string>& routes);
// What an earlier run left: the split routes, every host route and IPv6 refusal of ours (by
// the protocol number, in the main tables, whoever's gateway a host route went through) and
// the interface.
std::string leftover_script();

}  // namespace engine
