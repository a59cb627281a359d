// How much a proxy-mode engine_connect adds to the core's own start-up.
//
// Each round first starts the stand-in core alone and polls its SOCKS port every 2 ms, which
// gives the core's own time from start to an accepted connection; then it times a whole
// engine_connect (ports, configuration file, core start, the 150 ms port poll, the system
// proxy) on the same machine. The ratio of the medians shows the connect sequence's overhead;
// the core wait alone may add up to one 150 ms poll step to the core's own time.
//
// The desktop settings go to a private keyfile and kioslaverc, never the user's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core_config.hpp"
#include "engine/core_process.hpp"
#include "engine/engine_state.hpp"
#include "engine/log.hpp"
#include "engine/system_proxy.hpp"
#include "engine/unique_fd.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDirectConfig = R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})";

bool accepts(std::uint16_t port) {
    engine::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The core alone: start to the first accepted connection, polled finely. Negative on failure.
double core_own_time(const fs::path& core_dir, const fs::path& log_dir) {
    const fs::path config = log_dir / "bench-core.json";
    auto built = engine::write_core_config(kDirectConfig, engine::kPreferredSocksPort, engine::kPreferredHttpPort,
                                           config);
    if (!built) return -1;
    const auto t0 = Clock::now();
    auto core = engine::start_core(core_dir / "xray", core_dir, config, log_dir);
    if (!core) return -1;
    std::optional<engine::Child> child(std::move(core.value()));
    double took = -1;
    while (ms_since(t0) < 6000) {
        if (accepts(engine::kPreferredSocksPort)) {
            took = ms_since(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    engine::stop_core(child);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    const fs::path core_dir = root / "core", log_dir = root / "data", config_home = root / "config";
    fs::create_directories(core_dir);
    fs::create_directories(log_dir);
    fs::create_directories(config_home);
    fs::create_symlink(fs::path(VELMORA_SOURCE_DIR) / "tests" / "support" / "xray", core_dir / "xray");
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    engine::log_path_slot_init();
    engine::set_log_path(log_dir / "app.log");

    std::vector<double> core_times, connect_times, proxy_times;
    {
        engine::EngineState state(core_dir, log_dir);
        const engine::ServerEntry server{"bench", kDirectConfig, "127.0.0.1", "tcp", "none"};
        for (int i = 0; i < rounds; ++i) {
            const double own = core_own_time(core_dir, log_dir);
            const auto t0 = Clock::now();
            engine::Status st = engine::engine_connect(state, server, false);
            const double connect = ms_since(t0);
            engine::engine_stop(state);
            if (own < 0 || !st) {
                std::fprintf(stderr, "round %d failed: %s\n", i, st ? "core did not listen" : st.error().c_str());
                fs::remove_all(root);
                return 1;
            }
            if (state.socks_port != engine::kPreferredSocksPort)
                std::fprintf(stderr, "round %d: 10808 was busy, SOCKS on %u\n", i, state.socks_port);
            core_times.push_back(own);
            connect_times.push_back(connect);
            // The settings tools alone, to tell their share of the overhead from the poll's.
            const auto p0 = Clock::now();
            engine::Status proxy = engine::enable_system_proxy(engine::kPreferredHttpPort, engine::kPreferredSocksPort);
            proxy_times.push_back(ms_since(p0));
            if (proxy) engine::disable_system_proxy(engine::kPreferredHttpPort);
        }
    }
    fs::remove_all(root);

    const double core = median(core_times), connect = median(connect_times);
    std::printf("rounds: %d\n", rounds);
    std::printf("core start to accepted SOCKS connection (2 ms polling), median: %.1f ms\n", core);
    std::printf("proxy-mode engine_connect, median: %.1f ms\n", connect);
    std::printf("overhead: %.1f ms (one core poll step is 150 ms)\n", connect - core);
    std::printf("of which switching the system proxy on, median: %.1f ms\n", median(proxy_times));
    std::printf("overhead without the proxy step: %.1f ms\n", connect - core - median(proxy_times));
    std::printf("ratio connect / core: %.2f\n", core > 0 ? connect / core : 0.0);
    return 0;
}
