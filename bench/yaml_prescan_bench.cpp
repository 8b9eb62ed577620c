// Time of the YAML pre-scan alone (flow_nesting_within), with and without the list of places
// to cut at, on the large realistic configuration and on the bootstrap-heavy one: it runs
// before the parser starts, so all of it is latency of the intake. The texts are built once;
// only the scan is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "large_config.hpp"
#include "registered_benchmarks.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::TextCut;

const std::string& large_config() {
    static const std::string text = bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096);
    return text;
}

const std::string& bootstrap_heavy_config() {
    static const std::string text =
        bench::make_bootstrap_heavy_config(tun_service_shared::kMaxConfigSize - 4096);
    return text;
}

// The scan of `text`, which every benchmarked configuration passes; with `cuts`, the places
// it lists (there are thousands, or the benchmark is not measuring the cut finder).
bool scanned(const std::string& text, std::vector<TextCut>* cuts) {
    if (!tun_service_shared::flow_nesting_within(text, tun_service_shared::kMaxYamlDepth, cuts)) {
        std::fprintf(stderr, "flow_nesting_within refused a benchmark configuration\n");
        std::abort();
    }
    if (cuts != nullptr && cuts->size() < 1000) {
        std::fprintf(stderr, "only %zu places to cut at\n", cuts->size());
        std::abort();
    }
    return true;
}

void BM_PrescanLarge(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scanned(large_config(), nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_config().size()));
}
BENCHMARK(BM_PrescanLarge)->Unit(benchmark::kMillisecond);

void BM_PrescanLargeWithCuts(benchmark::State& state) {
    std::vector<TextCut> cuts;
    for (auto _ : state) benchmark::DoNotOptimize(scanned(large_config(), &cuts));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_config().size()));
}
BENCHMARK(BM_PrescanLargeWithCuts)->Unit(benchmark::kMillisecond);

void BM_PrescanBootstrapHeavy(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scanned(bootstrap_heavy_config(), nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bootstrap_heavy_config().size()));
}
BENCHMARK(BM_PrescanBootstrapHeavy)->Unit(benchmark::kMillisecond);

void BM_PrescanBootstrapHeavyWithCuts(benchmark::State& state) {
    std::vector<TextCut> cuts;
    for (auto _ : state) benchmark::DoNotOptimize(scanned(bootstrap_heavy_config(), &cuts));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bootstrap_heavy_config().size()));
}
BENCHMARK(BM_PrescanBootstrapHeavyWithCuts)->Unit(benchmark::kMillisecond);

double milliseconds_of(const std::string& text, std::vector<TextCut>* cuts) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanned(text, cuts));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::run_registered_benchmarks(argc, argv)) return 1;

    // Best of twenty warm runs of each, interleaved so a machine whose speed varies slows all
    // alike.
    constexpr int kRounds = 20;
    std::vector<TextCut> cuts;
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
        best[0] = std::min(best[0], milliseconds_of(large_config(), nullptr));
        best[1] = std::min(best[1], milliseconds_of(large_config(), &cuts));
        best[2] = std::min(best[2], milliseconds_of(bootstrap_heavy_config(), nullptr));
        best[3] = std::min(best[3], milliseconds_of(bootstrap_heavy_config(), &cuts));
    }
    std::printf(
        "flow_nesting_within, best of %d: large configuration %.2f ms, with cuts %.2f ms; "
        "bootstrap-heavy %.2f ms, with cuts %.2f ms\n",
        kRounds, best[0], best[1], best[2], best[3]);
    return 0;
}
