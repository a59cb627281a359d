// Stand-in for the tun2socks bridge: attaches to the TUN device named by --device tun://NAME,
// which is what makes the kernel report the interface as up, and then waits to be killed.
// It reads and sends nothing. FAKE_TUN2SOCKS_MODE in the environment picks a misbehaviour:
//   exit  writes two lines to standard error and exits at once, as a bridge that cannot open
//         its interface does;
//   idle  stays without attaching, so the interface never comes up.
// Without --device it just waits, standing in for any left-over process (a core).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
            std::string name = device.substr(prefix.size());
            int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                std::fprintf(stderr, "fake tun2socks: attach %s: %s\n", name.c_str(), std::strerror(errno));
                return 3;
            }
            // fd stays open: closing it would drop the carrier again.
        }
    }
    for (;;) ::pause();
}
