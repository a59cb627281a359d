#pragma once
// Subscription bodies as a seller's server sends them: core configurations (JSON text), a
// JSON array of them, and the same wrapped in Base64. Reused by every test that serves a
// subscription (the bridge tests, the fake cabinet).
//
//   support::VmessServer vpn;
//   std::string body = support::subscription_body({support::vmess_config(vpn, "Амстердам"),
//                                                  support::vmess_config(vpn, "Франкфурт")});
//   server.get("/sub", [&](auto&, auto& res) { res.set_content(body, "text/plain"); });
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"

namespace support {

// A configuration named `remarks` whose one vmess outbound reaches the stand-in server; the
// program can really connect through it.
std::string vmess_config(const VmessServer& server, const std::string& remarks);
// A configuration with one outbound of `protocol` towards `address` and the given transport
// (empty network or security: no such member in streamSettings; both empty: no
// streamSettings). Nothing answers there: for lists and summaries only.
std::string server_config(const std::string& remarks, const std::string& address,
                          const std::string& network = "tcp", const std::string& security = "tls",
                          const std::string& protocol = "vless");
// "[c1,c2,…]".
std::string json_array(const std::vector<std::string>& configs);
// `count` configurations named "Сервер 1" … towards s1.example.net … (never contacted), as
// one JSON array.
std::string many_servers_json(std::size_t count);

// Standard Base64 with "=" padding; with line_breaks, a line feed after every 76 characters.
std::string base64(std::string_view bytes, bool line_breaks = false);
// The URL-safe alphabet ("-" and "_") without padding.
std::string base64_url(std::string_view bytes);

// What sellers serve: Base64 of the JSON array, broken into lines of 76.
std::string subscription_body(const std::vector<std::string>& configs);

}  // namespace support
