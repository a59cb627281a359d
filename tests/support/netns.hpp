#pragma once
// A private network world for tests that run real `ip` commands as root: a fresh network
// namespace per case, a private mount namespace for the process (so files such as /etc/hosts
// can be replaced for this process only), and a read-out of the namespace's IPv4 state to
// show that a test left it as it found it. Test processes are single-threaded, so moving the
// calling thread moves the test and every process it starts from then on.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

// Why the machine cannot host these tests (not root, no namespaces), or empty when it can.
std::string netns_unavailable_reason();

// Moves the calling thread into a new, empty network namespace with loopback up. The
// namespace before it is left behind and goes away once nothing uses it. Also makes sure
// /dev/net/tun exists (on a private /dev/net when the machine has none).
void enter_fresh_netns();

// Moves the calling thread into a new network namespace with nothing but loopback, up: every
// port on 127.0.0.1 is free there, whatever the machine's own programs hold. Without root it
// goes through a user namespace that maps the caller to itself, so the process keeps its
// identity. Throws when neither works.
void enter_own_loopback();

// A veth pair, both ends in the current namespace and up, `dev` addressed 10.77.0.1/24;
// `gateway` (10.77.0.2) is a neighbour that never answers. Nothing is sent anywhere else.
struct Uplink {
    std::string dev = "vmt0";
    std::string peer = "vmt1";
    std::string gateway = "10.77.0.2";
};
// Adds the pair and, when `default_route`, the default route via the gateway.
Uplink add_uplink(bool default_route = true);

// `ip` in the current namespace; the JSON output of `ip -j ARGS...` (null when it printed
// nothing or failed).
bool ip(const std::vector<std::string>& args);
nlohmann::json ip_j(const std::vector<std::string>& args);

// The namespace's interfaces, IPv4 addresses and IPv4 routes of every table, as sorted text
// lines; fields that change on their own (counters, carrier flags) are left out.
std::vector<std::string> network_snapshot();

// Replaces a file for this process (and the processes it starts) by a bind mount in the
// process's private mount namespace; the original is back when the object goes.
class FileOverride {
public:
    FileOverride(std::filesystem::path target, const std::string& content);
    ~FileOverride();
    FileOverride(const FileOverride&) = delete;
    FileOverride& operator=(const FileOverride&) = delete;

private:
    std::filesystem::path target_;
    std::filesystem::path source_;
};

// A directory where nothing may be executed, as on a machine that mounts a home or download
// directory noexec: an empty tmpfs mounted so over it in the process's private mount
// namespace. What the directory held is back when the object goes.
class NoexecDir {
public:
    explicit NoexecDir(std::filesystem::path dir);
    ~NoexecDir();
    NoexecDir(const NoexecDir&) = delete;
    NoexecDir& operator=(const NoexecDir&) = delete;

private:
    std::filesystem::path dir_;
};

// Host-name lookups from hosts_text only: /etc/hosts replaced and /etc/nsswitch.conf set to
// "hosts: files", so no lookup can leave the machine.
class HostsFile {
public:
    explicit HostsFile(const std::string& hosts_text);

private:
    FileOverride nsswitch_;
    FileOverride hosts_;
};

}  // namespace support
