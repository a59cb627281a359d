#include "engine/this_machine.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#include "engine/text.hpp"

namespace engine {

namespace {

bool loopback_or_any_v4(const in_addr& a) {
    const std::uint32_t host_order = ntohl(a.s_addr);
    return (host_order >> 24) == 127 || host_order == 0;
}

// 127.0.0.0/8, "::1", an unspecified address or one of them mapped into IPv6, in every
// spelling inet_aton reads (a resolver may take the short and numeric forms, "127.1" and
// "2130706433").
bool loopback_or_any_address(const std::string& host) {
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0) return loopback_or_any_v4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
    return loopback_or_any_v4(v4);
}

// Resolvers compare names in any ASCII letter case and with or without the final dot; a zone
// ("%lo") only picks the interface.
std::string plain_host(std::string host) {
    if (auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
    if (host.ends_with('.')) host.pop_back();
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host;
}

// Debian's and Ubuntu's ::1 line, Fedora's and RHEL's lines, and what systemd's resolver
// answers for itself: as fixed as "localhost", whatever this machine's hosts file says.
constexpr std::array<std::string_view, 8> kLoopbackNames = {
    "localhost",  "ip6-localhost", "ip6-loopback",           "localhost.localdomain",
    "localhost4", "localhost6",    "localhost4.localdomain4", "localhost6.localdomain6"};

bool fixed_loopback_name(const std::string& host) {
    for (std::string_view name : kLoopbackNames)
        if (host == name) return true;
    return host.ends_with(".localhost") || host.ends_with(".localhost.localdomain");
}

}  // namespace

MachineNames read_machine_names(const std::filesystem::path& hosts_file) {
    MachineNames machine;
    std::ifstream in(hosts_file);
    for (std::string line; std::getline(in, line);) {
        if (auto comment = line.find('#'); comment != std::string::npos) line.erase(comment);
        std::size_t at = 0;
        auto next_field = [&]() -> std::string {
            at = line.find_first_not_of(" \t\r\f\v", at);
            if (at == std::string::npos) return {};
            const std::size_t end = line.find_first_of(" \t\r\f\v", at);
            std::string field = line.substr(at, end - at);
            at = end;
            return field;
        };
        const std::string address = next_field();
        if (address.empty() || !loopback_or_any_address(plain_host(address))) continue;
        for (std::string name = next_field(); !name.empty(); name = next_field())
            machine.names.insert(plain_host(std::move(name)));
    }
    char host_name[256] = {};
    if (::gethostname(host_name, sizeof host_name - 1) == 0 && host_name[0] != '\0')
        machine.names.insert(plain_host(host_name));
    return machine;
}

// The core trims white space (Unicode's too) and brackets off the host.
bool leads_to_this_machine(std::string_view host_port, const MachineNames& machine) {
    std::string host = trim_unicode(host_port);
    if (host.starts_with('[') && host.find(']') != std::string::npos) {
        host = trim_unicode(std::string_view(host).substr(1, host.find(']') - 1));
    } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        host = trim_unicode(std::string_view(host).substr(0, colon));
    }
    host = plain_host(std::move(host));
    return fixed_loopback_name(host) || machine.names.contains(host) || loopback_or_any_address(host);
}

}  // namespace engine
