#pragma once
// The two local ports and the Xray core process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/child.hpp"
#include "engine/process.hpp"
#include "engine/result.hpp"

namespace engine {

inline constexpr std::uint16_t kPreferredSocksPort = 10808;
inline constexpr std::uint16_t kPreferredHttpPort = 10809;

// The preferred port when a listener can be opened on it, else one the system chooses;
// never fails (every error falls back to the preferred port).
std::uint16_t pick_port(std::uint16_t preferred);

struct PortPair {
    std::uint16_t socks;
    std::uint16_t http;
};
// SOCKS from 10808, HTTP from 10809 asked again while it equals the SOCKS port.
PortPair pick_ports();

// Starts `core_exe run -c CONFIG` in core_dir with XRAY_LOCATION_ASSET=core_dir and standard
// output into log_dir/xray.log. Failure: "не удалось запустить ядро: {}".
Result<Child> start_core(const std::filesystem::path& core_exe, const std::filesystem::path& core_dir,
                         const std::filesystem::path& config_path, const std::filesystem::path& log_dir);

// Success once 127.0.0.1:socks_port accepts a connection; the time-out text after 6 s.
Status wait_core_port(std::uint16_t socks_port, const std::filesystem::path& log_dir);

// Takes the core out of the field, kills and reaps it; never fails.
void stop_core(std::optional<Child>& core);

// The last four non-blank lines of the file joined by line feeds; empty when unreadable or
// not a log file of ours (open_log_file).
std::string log_tail(const std::filesystem::path& file);

template <class T>
std::vector<T> keep_last(const std::vector<T>& list, std::size_t count) {
    std::size_t n = list.size() < count ? list.size() : count;
    return std::vector<T>(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
}

// The file opened for a child's output (created or emptied; open_log_file), or the null device.
Stdio log_file_stdio(const std::filesystem::path& file);

}  // namespace engine
