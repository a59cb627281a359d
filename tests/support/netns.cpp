#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/process.hpp"
#include "engine/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Found once, so tests that narrow PATH still reach the real tool.
const std::string& ip_program() {
    static const std::string path = [] {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (::access(p, X_OK) == 0) return std::string(p);
        }
        return std::string("ip");
    }();
    return path;
}

// Once per process: later mounts stay in it and never propagate to the machine.
void enter_private_mounts() {
    static bool done = false;
    if (done) return;
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
    done = true;
}

void ensure_tun_device() {
    if (fs::exists("/dev/net/tun")) return;
    enter_private_mounts();
    std::error_code ec;
    fs::create_directories("/dev/net", ec);
    if (::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0) fail("mounting a private /dev/net");
    if (::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) fail("mknod /dev/net/tun");
}

bool wait_for_carrier(const std::string& dev) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto links = ip_j({"link", "show", "dev", dev});
        if (links.is_array() && !links.empty() && links[0].value("operstate", "") == "UP") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One write, checked: the kernel's map files take the whole text in one call or refuse it.
void write_proc(const char* path, const std::string& text) {
    engine::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(std::string("writing ") + path);
}

void must(const std::vector<std::string>& args) {
    if (!ip(args)) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("failed: " + line);
    }
}

}  // namespace

std::string netns_unavailable_reason() {
    if (::geteuid() != 0) return "needs root (network namespaces and TUN devices)";
    if (::access(ip_program().c_str(), X_OK) != 0) return "needs iproute2";
    return {};
}

void enter_fresh_netns() {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
    ensure_tun_device();
    must({"link", "set", "lo", "up"});
}

void enter_own_loopback() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
    } else {
        const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // The kernel takes a group map from an unprivileged writer only once setgroups is off.
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", uid + " " + uid + " 1");
        write_proc("/proc/self/gid_map", gid + " " + gid + " 1");
    }
    // In-process rather than by `ip`: without root, a program started from here would not
    // keep the namespace's capabilities.
    engine::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (!fd.valid() || ::ioctl(fd.get(), SIOCGIFFLAGS, &lo) != 0) fail("reading the flags of lo");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &lo) != 0) fail("setting lo up");
}

Uplink add_uplink(bool default_route) {
    Uplink u;
    must({"link", "add", u.dev, "type", "veth", "peer", "name", u.peer});
    must({"addr", "add", "10.77.0.1/24", "dev", u.dev});
    must({"link", "set", u.dev, "up"});
    must({"link", "set", u.peer, "up"});
    // Routes via the gateway are refused while the link has no carrier yet.
    if (!wait_for_carrier(u.dev)) throw std::runtime_error("veth pair never came up");
    if (default_route) must({"route", "add", "default", "via", u.gateway, "dev", u.dev});
    return u;
}

bool ip(const std::vector<std::string>& args) { return engine::run_ok(ip_program(), args); }

nlohmann::json ip_j(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-j"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = engine::run_stdout(ip_program(), all);
    if (!out) return nullptr;
    auto v = nlohmann::json::parse(*out, nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

std::vector<std::string> network_snapshot() {
    std::vector<std::string> lines;
    for (const auto& link : ip_j({"link", "show"})) lines.push_back("link " + link.value("ifname", "?"));
    for (const auto& iface : ip_j({"-4", "addr", "show"})) {
        for (const auto& a : iface.value("addr_info", nlohmann::json::array())) {
            lines.push_back("addr " + iface.value("ifname", "?") + " " + a.value("local", "?") + "/" +
                            std::to_string(a.value("prefixlen", -1)));
        }
    }
    for (auto route : ip_j({"-4", "route", "show", "table", "all"})) {
        route.erase("flags");
        lines.push_back("route " + route.dump());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

FileOverride::FileOverride(fs::path target, const std::string& content) : target_(std::move(target)) {
    enter_private_mounts();
    static int serial = 0;
    source_ = fs::temp_directory_path() /
              ("velmora-override-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    write_file(source_, content);
    if (::mount(source_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fs::remove(source_);
        fail("bind-mounting over " + target_.string());
    }
}

FileOverride::~FileOverride() {
    ::umount2(target_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(source_, ec);
}

NoexecDir::NoexecDir(fs::path dir) : dir_(std::move(dir)) {
    enter_private_mounts();
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        fail("mounting a noexec tmpfs on " + dir_.string());
    }
}

NoexecDir::~NoexecDir() { ::umount2(dir_.c_str(), MNT_DETACH); }

HostsFile::HostsFile(const std::string& hosts_text)
    : nsswitch_("/etc/nsswitch.conf", "hosts: files\n"), hosts_("/etc/hosts", hosts_text) {}

}  // namespace support
