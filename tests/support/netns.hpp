#pragma once
// A private network world for tests that run real `ip` commands as root: a fresh network
// namespace per case, a private mount namespace for the process (so files such as /etc/hosts
// can be replaced for this process only), and a read-out of the namespace's state to show
// that a test left it as it found it. The test runs on one thread, so moving the calling
// thread moves the test and every process it starts from then on (the far side's serving
// threads need no namespace: their sockets keep the one they were made in).
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/unique_fd.hpp"

namespace support {

// Why the machine cannot host these tests (not root, no namespaces), or empty when it can.
std::string netns_unavailable_reason();

// Moves the calling thread into a new, empty network namespace with loopback up. The
// namespace before it is left behind and goes away once nothing uses it. Also makes sure
// /dev/net/tun exists (on a private /dev/net when the machine has none).
void enter_fresh_netns();

// Moves the calling thread into a new network namespace with nothing but loopback, up: every
// port on 127.0.0.1 is free there, whatever the machine's own programs hold. Loopback also
// carries kFarEndAddress, where a test's VPN server listens: the engine refuses a server on
// this machine's own loopback, and this address is not one, yet it never leaves the
// namespace. Without root it goes through a user namespace that maps the caller to itself,
// so the process keeps its identity. Throws when neither works.
void enter_own_loopback();
inline constexpr const char* kFarEndAddress = "192.0.2.1";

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

// The namespace's interfaces, IPv4 addresses, IPv4 routes of every table and the IPv6 routes
// that someone set (not the kernel's own), as sorted text lines; fields that change on their
// own (counters, carrier flags) are left out.
std::vector<std::string> network_snapshot();

// A second network namespace beyond the uplink, standing for the network out there. The pair's
// far end is its interface and the gateway of both families (10.77.0.2 and 2001:db8:77::2 on
// the link 10.77.0.0/24, 2001:db8:77::/64); the current namespace gets the near end
// (10.77.0.1, 2001:db8:77::1) and a default route of each family through it. One site per
// family listens on every address of the far side: on its loopback at an address that only
// the gateway leads to (kSite4; kSite6 and kSite6High, one in each half of the IPv6 space) and
// on the link. A site answers each connection with
// the address the connection came from, and closes it.
//
// The far side also holds a TUN device, kRelayDevice, with a route to the tunnel's address
// range: the stand-in bridge, given relay_target() in FAKE_TUN2SOCKS_RELAY, carries the packets
// of vmvpn0 to it and back, so traffic that enters the tunnel reaches the sites from the
// tunnel's own address.
class FarSide {
public:
    static constexpr const char* kSite4 = "198.51.100.80";
    static constexpr const char* kSite6 = "2001:db8:99::80";  // in ::/1
    static constexpr const char* kSite6High = "fd77:99::80";  // in 8000::/1
    static constexpr const char* kRelayDevice = "vmfar0";

    FarSide();
    ~FarSide();
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    const Uplink& uplink() const { return uplink_; }
    std::uint16_t port4() const { return port4_; }
    std::uint16_t port6() const { return port6_; }
    std::string relay_target() const;

private:
    void serve(int listener) const;

    Uplink uplink_;
    engine::UniqueFd far_;
    engine::UniqueFd site4_, site6_;
    std::uint16_t port4_ = 0, port6_ = 0;
    engine::UniqueFd stop_read_, stop_write_;
    std::vector<std::thread> servers_;
};

// What a TCP connection from the current namespace to address:port meets.
struct Reach {
    enum Kind { answered, refused_at_once, failed } kind = failed;
    std::string answer;  // answered: what the peer sent before it closed
    int error = 0;       // refused_at_once, failed: the errno of the connect
};
// The connect is non-blocking: a route that refuses the destination fails it in the call
// itself, before any packet could go out; anything else is waited for (a bounded while).
Reach reach(const std::string& address, std::uint16_t port);
std::string describe(const Reach& r);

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

// An empty tmpfs mounted over a directory in the process's private mount namespace (so the
// processes it starts see it too); what the directory held is back when the object goes.
class CoveredDir {
public:
    ~CoveredDir();
    CoveredDir(const CoveredDir&) = delete;
    CoveredDir& operator=(const CoveredDir&) = delete;

protected:
    CoveredDir(std::filesystem::path target, unsigned long flags, const char* options);

private:
    std::filesystem::path target_;
};

// What was in the directory is not there, and nothing can be put there.
class HiddenDir : public CoveredDir {
public:
    explicit HiddenDir(std::filesystem::path target);
};

// A directory where nothing may be executed, as on a machine that mounts a home or download
// directory noexec; files can be written there.
class NoexecDir : public CoveredDir {
public:
    explicit NoexecDir(std::filesystem::path dir);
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
