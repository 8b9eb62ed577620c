// The configuration intake on a large realistic configuration, beside a bare libyaml event
// parse of the same text: the intake should cost little more than reading the YAML at all,
// and hold little more memory than a small multiple of the text.
#include <yaml.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "large_config.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"

namespace {

const std::string& large_config() {
    static const std::string text =
        bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096);
    return text;
}

const std::string& bootstrap_heavy_config() {
    static const std::string text =
        bench::make_bootstrap_heavy_config(tun_service_shared::kMaxConfigSize - 4096);
    return text;
}

// Every event of the text, and nothing built from them.
std::size_t bare_libyaml_parse(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    bool done = false;
    while (!done) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            std::fprintf(stderr, "bare parse failed\n");
            std::abort();
        }
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
    }
    yaml_parser_delete(&parser);
    return events;
}

std::size_t run_prepare_configs(const std::string& text) {
    const auto result = tun_service_shared::prepare_configs(text, "/tmp/run/controller.sock");
    if (!result) {
        std::fprintf(stderr, "prepare_configs failed: %s\n", result.error().message.c_str());
        std::abort();
    }
    return result->size();
}

void BM_BareLibyamlParse(benchmark::State& state) {
    const std::string& text = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(bare_libyaml_parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareLibyamlParse)->Unit(benchmark::kMillisecond);

void BM_PrepareConfigs(benchmark::State& state) {
    const std::string& text = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(run_prepare_configs(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrepareConfigs)->Unit(benchmark::kMillisecond);

void BM_BareLibyamlParseBootstrapHeavy(benchmark::State& state) {
    const std::string& text = bootstrap_heavy_config();
    for (auto _ : state) benchmark::DoNotOptimize(bare_libyaml_parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareLibyamlParseBootstrapHeavy)->Unit(benchmark::kMillisecond);

// Many direct proxies for bootstrap DNS and many rules: each proxy's check must not rescan
// the DNS lists, rules and groups.
void BM_PrepareConfigsBootstrapHeavy(benchmark::State& state) {
    const std::string& text = bootstrap_heavy_config();
    for (auto _ : state) benchmark::DoNotOptimize(run_prepare_configs(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrepareConfigsBootstrapHeavy)->Unit(benchmark::kMillisecond);

template <class Work>
double best_seconds(Work work, int rounds) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The two figures the intake is held to, measured side by side (best of five).
    const std::string& text = large_config();
    const double bare = best_seconds([&] { benchmark::DoNotOptimize(bare_libyaml_parse(text)); }, 5);
    const double intake = best_seconds([&] { benchmark::DoNotOptimize(run_prepare_configs(text)); }, 5);
    std::printf("text %zu bytes; bare libyaml %.1f ms; prepare_configs %.1f ms; "
                "time ratio %.2f (target <= 1.5)\n",
                text.size(), bare * 1e3, intake * 1e3, intake / bare);
    return 0;
}
