// pick_port / pick_ports against real listeners on 127.0.0.1. The executable runs on a
// loopback of its own (OWN_LOOPBACK), so 10808/10809 are free unless a case holds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core_process.hpp"
#include "engine/loopback.hpp"
#include "engine/unique_fd.hpp"
#include "support/ports.hpp"

using namespace engine;

namespace {

// Another program's listener, held for the life of the object. It sets SO_REUSEADDR like the
// core does, so a connection that an earlier test left in TIME_WAIT does not stop it.
UniqueFd hold(std::uint16_t port, bool reuse = true) { return listen_loopback(port, reuse); }

bool is_system_port(std::uint16_t p) {
    return p != 0 && p != kPreferredSocksPort && p != kPreferredHttpPort;
}

}  // namespace

TEST(PickPort, FreePreferredPortComesBack) {
    EXPECT_EQ(pick_port(kPreferredSocksPort), kPreferredSocksPort);
    EXPECT_EQ(pick_port(kPreferredHttpPort), kPreferredHttpPort);
}

TEST(PickPort, HeldPortGivesAListenablePortOfTheSystem) {
    UniqueFd held = hold(kPreferredSocksPort);
    ASSERT_TRUE(held.valid());
    std::uint16_t p = pick_port(kPreferredSocksPort);
    EXPECT_TRUE(is_system_port(p)) << p;
    UniqueFd probe = hold(p);
    EXPECT_TRUE(probe.valid()) << "the chosen port " << p << " must be free";
}

TEST(PickPorts, BothPreferredFree) {
    PortPair ports = pick_ports();
    EXPECT_EQ(ports.socks, kPreferredSocksPort);
    EXPECT_EQ(ports.http, kPreferredHttpPort);
}

TEST(PickPorts, SocksHeldGivesSystemSocksAndPreferredHttp) {
    UniqueFd held = hold(kPreferredSocksPort);
    ASSERT_TRUE(held.valid());
    PortPair ports = pick_ports();
    EXPECT_TRUE(is_system_port(ports.socks)) << ports.socks;
    EXPECT_EQ(ports.http, kPreferredHttpPort);
}

TEST(PickPorts, BothHeldGiveTwoDifferentSystemPorts) {
    UniqueFd a = hold(kPreferredSocksPort), b = hold(kPreferredHttpPort);
    ASSERT_TRUE(a.valid() && b.valid());
    for (int round = 0; round < 20; ++round) {
        PortPair ports = pick_ports();
        EXPECT_TRUE(is_system_port(ports.socks)) << ports.socks;
        EXPECT_TRUE(is_system_port(ports.http)) << ports.http;
        EXPECT_NE(ports.socks, ports.http);
    }
}

// Done on a port of the system's choosing, so no TIME_WAIT is left behind on 10808 for the
// tests that follow. The listener sets SO_REUSEADDR as the core's own listeners do.
TEST(PickPort, PortInTimeWaitCountsAsFree) {
    const std::uint16_t port = support::free_loopback_port();
    {
        UniqueFd listener = hold(port);
        ASSERT_TRUE(listener.valid());
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback_address(port);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        // The side that closes first keeps 127.0.0.1:port in TIME_WAIT.
        accepted.reset();
        char c;
        ASSERT_EQ(::read(client.get(), &c, 1), 0);
    }
    ASSERT_FALSE(hold(port, /*reuse=*/false).valid()) << "the port should be in TIME_WAIT";
    EXPECT_EQ(pick_port(port), port);
}

// When the system's own choice for SOCKS is 10809 itself, asking for 10809 again and again
// would never end; pick_ports must still return two different ports. The narrow port range
// lives in a network namespace of this thread alone, so nothing outside sees it.
TEST(PickPorts, SystemChoosingPreferredHttpForSocksStillGivesTwoPorts) {
    std::string failure;
    PortPair ports{0, 0};
    bool skipped = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) { skipped = true; return; }
        if (!run_ok("ip", {"link", "set", "lo", "up"})) { failure = "lo up"; return; }
        // The system has exactly one port to give: 10809.
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "10809 10809";
        UniqueFd held = hold(kPreferredSocksPort);
        if (!held.valid()) { failure = "hold 10808"; return; }
        ports = pick_ports();
    }).join();
    if (skipped) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(failure, "");
    EXPECT_EQ(ports.socks, kPreferredHttpPort);
    EXPECT_NE(ports.http, ports.socks);
    EXPECT_NE(ports.http, 0);
}
