#pragma once
// xray-config.json: the server's own configuration with the program's two local inbounds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/result.hpp"
#include "engine/this_machine.hpp"

namespace engine {

// The file's text (compact JSON, keys in ascending byte order), or one of the parse/shape
// failure texts, or "конфиг сервера ведёт на этот компьютер: " with the address of an
// outbound's server that is this machine (`machine` adds the names that lead here to the
// fixed ones). Pure.
Result<std::string> build_core_config(std::string_view server_config, std::uint16_t socks_port,
                                      std::uint16_t http_port, const MachineNames& machine = {});

// Puts a new file (mode 0600) in place of whatever stands at the path, by a rename, so the
// previous file stays whole until the new one is complete. The server's own inbounds, log
// file paths, the paths of TLS certificates, keys and key logs, and the objects that let it
// reach into this machine (API, reverse proxy, metrics, observatories, an outbound's stream
// over a UNIX socket or redirect to this machine) are left out; the two inbounds keep stream
// settings of their own. The hosts file is read here, at every connect, for the names it
// gives this machine. The path is untouched on any failure.
Status write_core_config(std::string_view server_config, std::uint16_t socks_port, std::uint16_t http_port,
                         const std::filesystem::path& file, const std::filesystem::path& hosts_file = "/etc/hosts");

}  // namespace engine
