// Time of the intake's checks alone (validate_config) on the value of the large realistic
// configuration and of the bootstrap-heavy one: the part of the intake that runs in the
// daemon after the value is read, and so cannot overlap with the parse child. Each value is
// loaded once; only the checks are timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "large_config.hpp"
#include "registered_benchmarks.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::ConfigArena;
using tun_service_shared::ConfigValue;

// A value loaded into an arena that lives as long as the program, so the checks read it as
// they read the intake's own.
const ConfigValue& loaded(const std::string& text) {
    static ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    auto value = tun_service_shared::load_config_value(text);
    if (!value) {
        std::fprintf(stderr, "load failed: %s\n", value.error().message.c_str());
        std::abort();
    }
    return arena.place<ConfigValue>(std::move(*value));
}

const ConfigValue& large_value() {
    static const ConfigValue& value =
        loaded(bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096));
    return value;
}

const ConfigValue& bootstrap_heavy_value() {
    static const ConfigValue& value =
        loaded(bench::make_bootstrap_heavy_config(tun_service_shared::kMaxConfigSize - 4096));
    return value;
}

bool validates(const ConfigValue& value) {
    const auto valid = tun_service_shared::validate_config(value);
    if (!valid) {
        std::fprintf(stderr, "validate_config refused: %s\n", valid.error().message.c_str());
        std::abort();
    }
    return true;
}

void BM_ValidateConfig(benchmark::State& state) {
    const ConfigValue& value = large_value();
    for (auto _ : state) benchmark::DoNotOptimize(validates(value));
}
BENCHMARK(BM_ValidateConfig)->Unit(benchmark::kMillisecond);

// Many direct proxies for bootstrap DNS and many rules: the checks must stay linear.
void BM_ValidateConfigBootstrapHeavy(benchmark::State& state) {
    const ConfigValue& value = bootstrap_heavy_value();
    for (auto _ : state) benchmark::DoNotOptimize(validates(value));
}
BENCHMARK(BM_ValidateConfigBootstrapHeavy)->Unit(benchmark::kMillisecond);

double best_milliseconds(const ConfigValue& value, int rounds) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(validates(value));
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::run_registered_benchmarks(argc, argv)) return 1;

    // Best of fifteen warm runs each, interleaved so a machine whose speed varies slows both
    // alike.
    double large = 1e9;
    double bootstrap_heavy = 1e9;
    for (int round = 0; round < 15; ++round) {
        large = std::min(large, best_milliseconds(large_value(), 1));
        bootstrap_heavy = std::min(bootstrap_heavy, best_milliseconds(bootstrap_heavy_value(), 1));
    }
    std::printf("validate_config, best of 15: large configuration %.2f ms; bootstrap-heavy %.2f ms\n",
                large, bootstrap_heavy);
    return 0;
}
