#pragma once
// The server list from a subscription's JSON text.
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct ServerEntry {
    std::string name;
    std::string config;   // compact JSON, keys in ascending byte order
    std::string address;
    std::string network;
    std::string security;

    bool operator==(const ServerEntry&) const = default;
};

// Pure; never fails: what it cannot use it leaves out.
std::vector<ServerEntry> summarize_server(std::string_view text);

}  // namespace engine
