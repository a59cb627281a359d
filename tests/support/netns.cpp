/*
 * Builds the network and mount setups the tests run in: fresh or user-owned network namespaces, a
 * veth uplink, a far-side namespace whose sites report the address they were reached from, and
 * mount overrides of files and directories. Most network changes go through the iproute2 program,
 * which is located once, and a failing step throws with the command or the errno text. Every mount
 * override first moves the process into a private mount namespace, once, so nothing reaches the
 * machine. FarSide keeps its namespace alive through an open fd, enters it only for the length of
 * an InNetns scope, and stops its two listener threads by closing a pipe.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "support/waiting.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

// errno is read when this runs, so it must be called straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Found once, so tests that narrow PATH still reach the real tool.
const std::string& ip_program() {
    // A function-local static, so the search runs once. If none of the fixed paths is executable,
    // it falls back to the bare name.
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
    // done is set only after both steps succeed, so a failure is tried again on the next call.
    static bool done = false;
    if (done) return;
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
    done = true;
}

void ensure_tun_device() {
    // An existing node is used as it is. Otherwise an empty tmpfs is mounted over /dev/net in the
    // private mount namespace and the node is made inside it, which leaves the machine's /dev
    // untouched.
    if (fs::exists("/dev/net/tun")) return;
    enter_private_mounts();
    std::error_code ec;
    fs::create_directories("/dev/net", ec);
    if (::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0) fail("mounting a private /dev/net");
    if (::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) fail("mknod /dev/net/tun");
}

bool wait_for_carrier(const std::string& dev) {
    // Uses a fixed limit of 5 seconds and reads the link's operstate through ip -j every 20 ms. A
    // null or empty answer counts as not up yet.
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

// Example: a failing {"link", "set", "lo", "up"} throws "failed: ip link set lo up".
void must(const std::vector<std::string>& args) {
    if (!ip(args)) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("failed: " + line);
    }
}

}  // namespace

// An empty string means both needs are met. The root check comes first.
std::string netns_unavailable_reason() {
    if (::geteuid() != 0) return "needs root (network namespaces and TUN devices)";
    if (::access(ip_program().c_str(), X_OK) != 0) return "needs iproute2";
    return {};
}

void enter_fresh_netns() {
    // The new namespace's lo starts down, so it is brought up before anything uses 127.0.0.1.
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
    ensure_tun_device();
    must({"link", "set", "lo", "up"});
}

void enter_own_loopback() {
    // As root, a network namespace alone is enough. Otherwise a user namespace comes with it to
    // grant the rights, and the caller's uid and gid are each mapped to themselves, one id wide.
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
    // The flags are read first, so only IFF_UP is added and every other flag is kept.
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &lo) != 0) fail("setting lo up");
    // A second address under a label of its own: the plain name would replace 127.0.0.1.
    ifreq far{};
    std::strncpy(far.ifr_name, "lo:far", IFNAMSIZ - 1);
    auto* addr = reinterpret_cast<sockaddr_in*>(&far.ifr_addr);
    addr->sin_family = AF_INET;
    if (::inet_pton(AF_INET, kFarEndAddress, &addr->sin_addr) != 1 || ::ioctl(fd.get(), SIOCSIFADDR, &far) != 0)
        fail("adding the far end's address to lo");
    addr->sin_addr.s_addr = INADDR_BROADCAST;  // a /32: nothing else on loopback changes
    if (::ioctl(fd.get(), SIOCSIFNETMASK, &far) != 0) fail("narrowing the far end's address");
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
    // A failed run and unparsable output both give a null json, because parse is told not to
    // throw. Callers either iterate it as empty or reject it with is_array.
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
        // flags is dropped before dumping, so each line depends on the route itself and not on its
        // flags.
        route.erase("flags");
        lines.push_back("route " + route.dump());
    }
    // The kernel's own IPv6 routes (link-local prefixes, multicast) come and go with the links.
    for (auto route : ip_j({"-6", "route", "show", "table", "all"})) {
        if (route.value("protocol", "") == "kernel") continue;
        route.erase("flags");
        lines.push_back("route6 " + route.dump());
    }
    // Sorted so the snapshot does not depend on the order in which ip lists things.
    std::sort(lines.begin(), lines.end());
    return lines;
}

namespace {

engine::UniqueFd current_netns() {
    engine::UniqueFd fd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) fail("opening /proc/self/ns/net");
    return fd;
}

void enter_netns(int fd) {
    if (::setns(fd, CLONE_NEWNET) != 0) fail("setns");
}

// Moves the calling thread into the namespace `fd` for the life of the object.
class InNetns {
public:
    // back_ is opened before entering fd, so the destructor can return the thread even when code
    // in the scope throws. A failing return is ignored.
    explicit InNetns(int fd) : back_(current_netns()) { enter_netns(fd); }
    ~InNetns() { (void)::setns(back_.get(), CLONE_NEWNET); }
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;

private:
    engine::UniqueFd back_;
};

// A listening TCP socket on every address of its family, on a port the kernel chose.
engine::UniqueFd listen_any(int family, std::uint16_t& port) {
    engine::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        // V6ONLY keeps the IPv6 listener off IPv4, so each family has its own socket and port. The
        // zeroed storage means port 0, and getsockname then reads the port the kernel chose.
        int only = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) fail("bind/listen");
    len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getsockname");
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

std::string address_text(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    }
    return text;
}

bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    // A timeout or a poll failure gives false. A hang-up or error on the fd is reported as ready.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

FarSide::FarSide() {
    const std::string pid = std::to_string(::getpid());
    {
        // The new namespace is made by unsharing and then entering the old one again at once. The
        // caller's own namespace therefore never changes, and far_ alone keeps the far one alive.
        engine::UniqueFd near = current_netns();
        if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
        far_ = current_netns();
        enter_netns(near.get());
    }
    // ip runs as a separate process, so it names the far namespace by this process's fd path,
    // which stays valid while far_ is open.
    const std::string far_path = "/proc/" + pid + "/fd/" + std::to_string(far_.get());
    must({"link", "add", uplink_.dev, "type", "veth", "peer", "name", uplink_.peer, "netns", far_path});
    {
        // Everything in this scope, the two listening sockets included, is made inside the far
        // namespace. The sockets stay there after InNetns moves the thread back.
        InNetns in(far_.get());
        must({"link", "set", "lo", "up"});
        must({"addr", "add", std::string(kSite4) + "/32", "dev", "lo"});
        must({"addr", "add", std::string(kSite6) + "/128", "dev", "lo"});
        must({"addr", "add", std::string(kSite6High) + "/128", "dev", "lo"});
        must({"addr", "add", uplink_.gateway + "/24", "dev", uplink_.peer});
        // nodad skips duplicate address detection, so the IPv6 address can be used at once.
        must({"addr", "add", "2001:db8:77::2/64", "dev", uplink_.peer, "nodad"});
        must({"link", "set", uplink_.peer, "up"});
        must({"tuntap", "add", "dev", kRelayDevice, "mode", "tun"});
        must({"link", "set", kRelayDevice, "up"});
        must({"route", "add", "198.18.0.0/24", "dev", kRelayDevice});
        site4_ = listen_any(AF_INET, port4_);
        site6_ = listen_any(AF_INET6, port6_);
    }
    must({"addr", "add", "10.77.0.1/24", "dev", uplink_.dev});
    must({"addr", "add", "2001:db8:77::1/64", "dev", uplink_.dev, "nodad"});
    must({"link", "set", uplink_.dev, "up"});
    // Routes via the gateway are added only after the carrier is up, as in add_uplink.
    if (!wait_for_carrier(uplink_.dev)) throw std::runtime_error("veth pair never came up");
    must({"route", "add", "default", "via", uplink_.gateway, "dev", uplink_.dev});
    must({"-6", "route", "add", "default", "via", "2001:db8:77::2", "dev", uplink_.dev});

    int pipe_fds[2];
    // Both server threads watch the read end. The pipe and both listeners are all set before the
    // threads start.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    servers_.emplace_back([this] { serve(site4_.get()); });
    servers_.emplace_back([this] { serve(site6_.get()); });
}

FarSide::~FarSide() {
    stop_write_.reset();  // every server sees the end of the pipe
    for (auto& t : servers_) t.join();
}

std::string FarSide::relay_target() const {
    // The result is kRelayDevice, "@", then /proc/<pid>/fd/<far_ fd>, the same path the
    // constructor gave ip.
    return std::string(kRelayDevice) + "@/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(far_.get());
}

void FarSide::serve(int listener) const {
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        // Waits with no limit on the listener and the stop pipe. An interrupted poll is retried,
        // and any other poll error ends the thread.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked before accept, so a connection still pending at stop is left unanswered.
        if (p[1].revents) return;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        engine::UniqueFd conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!conn.valid()) continue;
        const std::string answer = address_text(peer);
        (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}

Reach reach(const std::string& address, std::uint16_t port) {
    Reach r;
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* six = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* four = reinterpret_cast<sockaddr_in*>(&ss);
    // The text is tried as IPv6 first, then as IPv4. A host name is not looked up and throws.
    if (::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        len = sizeof *six;
    } else if (::inet_pton(AF_INET, address.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        len = sizeof *four;
    } else {
        throw std::runtime_error("not an address: " + address);
    }
    // The socket is non-blocking so the connect can be bounded by the scaled 5-second wait.
    engine::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // An error straight from connect is reported as refused_at_once with its errno. Later
        // failures leave kind at its default and set only error.
        if (errno != EINPROGRESS) {
            r.kind = Reach::refused_at_once;
            r.error = errno;
            return r;
        }
        if (!wait_fd(fd.get(), POLLOUT, scaled(std::chrono::seconds(5)))) {
            r.error = ETIMEDOUT;
            return r;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
        // SO_ERROR holds the result of the connect that finished in the background.
        if (err != 0) {
            r.error = err;
            return r;
        }
    }
    std::string got;
    char buf[256];
    // Reads until EOF, and each wait lasts up to the scaled 5 s. EOF means answered, with
    // everything read so far. A read error or a silent peer is a failure. A connect that succeeded
    // at once comes straight here.
    while (wait_fd(fd.get(), POLLIN, scaled(std::chrono::seconds(5)))) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) {
                r.error = errno;
                return r;
            }
            r.kind = Reach::answered;
            r.answer = got;
            return r;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    r.error = ETIMEDOUT;
    return r;
}

std::string describe(const Reach& r) {
    // Any kind other than answered or refused_at_once falls through to the failed text.
    switch (r.kind) {
    case Reach::answered:
        return "answered " + r.answer;
    case Reach::refused_at_once:
        return std::string("refused at once: ") + std::strerror(r.error);
    case Reach::failed:
        break;
    }
    return std::string("failed: ") + std::strerror(r.error);
}

// Each override gets a temp file named by pid and a per-process serial, bind-mounted over target
// in the private mount namespace. The target must already exist for the bind to succeed.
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

// An empty tmpfs over target hides what the directory holds until the object is destroyed.
CoveredDir::CoveredDir(fs::path target, unsigned long flags, const char* options) : target_(std::move(target)) {
    enter_private_mounts();
    if (::mount("tmpfs", target_.c_str(), "tmpfs", flags, options) != 0) fail("covering " + target_.string());
}

CoveredDir::~CoveredDir() { ::umount2(target_.c_str(), MNT_DETACH); }

// Read-only with mode 0555, so the directory looks empty and nothing can be created in it.
HiddenDir::HiddenDir(fs::path target) : CoveredDir(std::move(target), MS_RDONLY, "mode=0555") {}

// Files placed here cannot be executed, and set-id bits and device nodes have no effect.
NoexecDir::NoexecDir(fs::path dir) : CoveredDir(std::move(dir), MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") {}

// nsswitch is set to look up hosts only in files, so names resolve from this hosts text alone.
HostsFile::HostsFile(const std::string& hosts_text)
    : nsswitch_("/etc/nsswitch.conf", "hosts: files\n"), hosts_("/etc/hosts", hosts_text) {}

}  // namespace support
