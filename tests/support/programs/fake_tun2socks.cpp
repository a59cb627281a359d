// Stand-in for the tun2socks bridge: attaches to the TUN device named by --device tun://NAME,
// which is what makes the kernel report the interface as up, and then waits to be killed.
// It reads and sends nothing, unless FAKE_TUN2SOCKS_RELAY says DEVICE@NETNS (a namespace file,
// as support::FarSide gives it): then it attaches to the TUN device DEVICE in that namespace
// as well and carries every packet between the two, so what enters the tunnel comes out
// there and the answers come back. FAKE_TUN2SOCKS_MODE in the environment picks a
// misbehaviour:
//   exit  writes two lines to standard error and exits at once, as a bridge that cannot open
//         its interface does;
//   idle  stays without attaching, so the interface never comes up.
// Without --device it just waits, standing in for any left-over process (a core).
#include <fcntl.h>
#include <linux/if.h>
#include <poll.h>
#include <sched.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int attach(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::fprintf(stderr, "fake tun2socks: attach %s: %s\n", name.c_str(), std::strerror(errno));
        std::exit(3);
    }
    return fd;
}

// The device is looked up in the namespace the thread is in when it attaches.
int attach_in(const std::string& target) {
    const auto at = target.find('@');
    if (at == std::string::npos) std::exit(4);
    int ns = ::open(target.substr(at + 1).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "fake tun2socks: relay namespace: %s\n", std::strerror(errno));
        std::exit(4);
    }
    ::close(ns);
    return attach(target.substr(0, at));
}

[[noreturn]] void relay(int a, int b) {
    char packet[65536];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            ssize_t n = ::read(p[i].fd, packet, sizeof packet);
            if (n > 0) (void)::write(p[1 - i].fd, packet, static_cast<size_t>(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string device;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--device") == 0) device = argv[i + 1];
    }
    const char* mode_env = std::getenv("FAKE_TUN2SOCKS_MODE");
    std::string mode = mode_env ? mode_env : "";

    if (!device.empty()) {
        std::fprintf(stderr, "fake tun2socks: device %s\n", device.c_str());
        if (mode == "exit") {
            std::fprintf(stderr, "fake tun2socks: cannot open %s\n", device.c_str());
            std::fprintf(stderr, "fake tun2socks: giving up\n");
            return 1;
        }
        const std::string prefix = "tun://";
        if (device.rfind(prefix, 0) != 0) {
            std::fprintf(stderr, "fake tun2socks: unsupported device %s\n", device.c_str());
            return 2;
        }
        if (mode != "idle") {
            // The descriptor stays open: closing it would drop the carrier again.
            int fd = attach(device.substr(prefix.size()));
            if (const char* target = std::getenv("FAKE_TUN2SOCKS_RELAY")) relay(fd, attach_in(target));
        }
    }
    for (;;) ::pause();
}
