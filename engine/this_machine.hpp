#pragma once
// Which hosts lead to this machine: what a server entry may not point the core at.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace engine {

// The names beyond the fixed ones that lead here, in lower case without a final dot: every
// name the hosts file gives a loopback or unspecified address, and the machine's host name.
struct MachineNames {
    std::set<std::string> names;
};

// Read afresh at each call, so an entry added since the last connect counts. A hosts file that
// cannot be read gives no names of its own.
MachineNames read_machine_names(const std::filesystem::path& hosts_file);

// True when the host of `host_port` (a host alone, "host:port" or "[host]:port") is this
// machine: a loopback or unspecified address in any form a resolver reads, "localhost" and the
// other names every distribution gives loopback, or one of `machine`'s names. A name that only
// a resolver sends here (the server's own "dns.hosts", a DNS server of its own) is beyond what
// a look at the name can tell.
bool leads_to_this_machine(std::string_view host_port, const MachineNames& machine);

}  // namespace engine
