/*
 * Finds loopback ports for tests and reads which TCP addresses a process listens on. Both port
 * helpers let the kernel choose by binding to port 0 and read the choice back. tcp_listeners joins
 * two /proc views: the socket inodes the process holds open, and the kernel's tcp and tcp6 tables.
 * It keeps only rows in the listening state whose inode is one of those.
 */
#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/loopback.hpp"

namespace support {

// A failed listen and an unreadable port both end in the same exception.
std::uint16_t free_loopback_port() {
    engine::UniqueFd fd = engine::listen_loopback(0);
    auto port = fd.valid() ? engine::bound_port(fd) : std::nullopt;
    if (!port) throw std::runtime_error("cannot bind a loopback port");
    return *port;
}

// The port in addr stays 0, so the kernel chooses one, which bound_port reads back; with no listen
// call, connections to it are refused.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR: with it, another socket that sets it too could bind the same port.
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    auto port = engine::bound_port(fd_);
    if (!port) throw std::runtime_error("cannot read a bound loopback port");
    port_ = *port;
}

namespace {

// The socket inodes among the process's open descriptors ("socket:[12345]" links).
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fd_dir.c_str());
    if (!d) return inodes;
    while (dirent* e = ::readdir(d)) {
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        std::string link(target, static_cast<size_t>(n));
        // Offset 8 skips "socket:[" and a length of size - 9 also drops the closing bracket, so
        // "socket:[12345]" gives "12345".
        if (link.starts_with("socket:[") && link.ends_with("]")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
    return inodes;
}

// "0100007F:2A30" of /proc/net/tcp (the address in the kernel's byte order) as text.
std::string address_text(const std::string& hex, bool v6) {
    const auto colon = hex.find(':');
    const std::string addr_hex = hex.substr(0, colon);
    const unsigned port = std::stoul(hex.substr(colon + 1), nullptr, 16);
    unsigned char bytes[16] = {};
    for (size_t word = 0; word < addr_hex.size() / 8; ++word) {
        const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(addr_hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &w, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return v6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// The tables list every socket of the process's network namespace; the inode filter drops other
// processes' sockets, and a process that is gone yields an empty set.
std::set<std::string> tcp_listeners(pid_t pid) {
    const std::set<std::string> inodes = socket_inodes(pid);
    std::set<std::string> out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            constexpr const char* kListen = "0A";
            // The fourth character of "tcp6" is '6', while "tcp" ends there; this picks IPv6
            // parsing and bracketed output.
            if (state == kListen && inodes.contains(inode)) out.insert(address_text(local, table[3] == '6'));
        }
    }
    return out;
}

}  // namespace support
