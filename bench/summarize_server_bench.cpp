// summarize_server on a subscription of 10,000 servers next to a plain parse of the same
// text with the same JSON library. The last line prints their ratio: the cost of the
// summaries and the per-server serialisation on top of the one parse. Each runs in nine
// repetitions and the ratio is that of the medians: of the CPU time (what a shared, busy
// machine disturbs least; both run on one thread) and of the wall time. The two are not
// interleaved: each would then start from the heap the other left, and the figure would
// measure the mix rather than either.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/server_list.hpp"

namespace {

constexpr int kServers = 10000;

std::string server(int i) {
    const std::string n = std::to_string(i);
    const char* protocols[] = {"vless", "vmess", "trojan", "shadowsocks"};
    const std::string protocol = protocols[i % 4];
    const std::string list = protocol == "vless" || protocol == "vmess" ? "vnext" : "servers";
    return R"({"remarks":"Сервер №)" + n + R"( · Нидерланды","log":{"loglevel":"warning"},)"
           R"("dns":{"servers":["1.1.1.1","8.8.8.8"]},"outbounds":[{"tag":"proxy","protocol":")" + protocol +
           R"(","settings":{")" + list + R"(":[{"address":"nl-)" + n + R"(.example.net","port":443,)"
           R"("users":[{"id":"6f1c2a34-9d8e-4b7a-a1c3-)" + std::to_string(100000000000 + i) +
           R"(","flow":"xtls-rprx-vision","encryption":"none"}]}]},"streamSettings":{"network":"tcp",)"
           R"("security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",)"
           R"("publicKey":"Zx1cV2bN3mQ4wE5rT6yU7iO8pA9sD0fG1hJ2kL3zX4c","shortId":"a1b2c3d4"}}},)"
           R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
           R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[{"type":"field","ip":["geoip:private"],)"
           R"("outboundTag":"direct"}]}})";
}

const std::string& subscription() {
    static const std::string text = [] {
        std::string t = "[";
        for (int i = 0; i < kServers; ++i) {
            if (i) t += ',';
            t += server(i);
        }
        t += "]";
        // One parse up front, so the first measured run does not pay for growing the heap.
        benchmark::DoNotOptimize(nlohmann::json::parse(t));
        return t;
    }();
    return text;
}

void BM_PlainParse(benchmark::State& state) {
    const std::string& text = subscription();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);

void BM_SummarizeServer(benchmark::State& state) {
    const std::string& text = subscription();
    for (auto _ : state) {
        auto list = engine::summarize_server(text);
        if (list.size() != kServers) state.SkipWithError("wrong number of servers");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_SummarizeServer)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);

// The console report, then one line with summarize_server's median times over the plain
// parse's (a single run's times when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            Times t{run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = t;
            } else if (run.run_type == Run::RT_Iteration) {
                times_[name] = t;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& times = medians_.empty() ? times_ : medians_;
        auto parse = times.find("BM_PlainParse"), summary = times.find("BM_SummarizeServer");
        if (parse != times.end() && summary != times.end() && parse->second.cpu > 0 && parse->second.real > 0) {
            std::printf("summarize_server / plain parse of %d servers (%.1f MiB): %.2f (CPU time), %.2f (wall time)\n",
                        kServers, subscription().size() / 1048576.0, summary->second.cpu / parse->second.cpu,
                        summary->second.real / parse->second.real);
        }
    }

private:
    struct Times {
        double cpu = 0, real = 0;
    };
    std::map<std::string, Times> times_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
