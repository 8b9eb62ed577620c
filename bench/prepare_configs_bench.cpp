// The configuration intake on a large realistic configuration, beside bare event parses of
// the same text by libfyaml (the parser the loader uses) and by libyaml (a yardstick): the
// intake should cost little more than reading the YAML at all. The intake is timed as the
// daemon runs it (the YAML parsed in the confined child, its JSON handed back and checked
// here) and in one process, whose difference is the cost of the child.
#include <libfyaml.h>
#include <yaml.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "large_config.hpp"
#include "registered_benchmarks.hpp"
#include "tun_service/intake/parse_in_child.hpp"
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

// Every event of the text, as the loader asks libfyaml for them, and nothing built from them.
std::size_t bare_libfyaml_parse(const std::string& text) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE);
    fy_parser* parser = fy_parser_create(&cfg);
    if (parser == nullptr || fy_parser_set_string(parser, text.data(), text.size()) != 0) {
        std::fprintf(stderr, "bare parse failed\n");
        std::abort();
    }
    std::size_t events = 0;
    bool done = false;
    while (!done) {
        fy_event* event = fy_parser_parse(parser);
        if (event == nullptr) {
            std::fprintf(stderr, "bare parse failed\n");
            std::abort();
        }
        done = event->type == FYET_STREAM_END;
        fy_parser_event_free(parser, event);
        ++events;
    }
    fy_parser_destroy(parser);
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

std::size_t run_intake_in_child(const std::string& text) {
    const tun_service::ParseChild child{OSMIRA_DAEMON_BINARY};
    const auto result = tun_service_shared::prepare_configs_with(
        text, "/tmp/run/controller.sock",
        [&child](std::string_view yaml) { return tun_service::parse_in_child(yaml, child); });
    if (!result) {
        std::fprintf(stderr, "intake in the child failed: %s\n", result.error().message.c_str());
        std::abort();
    }
    return result->size();
}

void BM_IntakeInParseChild(benchmark::State& state) {
    const std::string& text = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(run_intake_in_child(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IntakeInParseChild)->Unit(benchmark::kMillisecond);

void BM_BareLibyamlParse(benchmark::State& state) {
    const std::string& text = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(bare_libyaml_parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareLibyamlParse)->Unit(benchmark::kMillisecond);

void BM_BareLibfyamlParse(benchmark::State& state) {
    const std::string& text = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(bare_libfyaml_parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareLibfyamlParse)->Unit(benchmark::kMillisecond);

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
    if (!bench::run_registered_benchmarks(argc, argv)) return 1;

    // The figure the intake is held to, against both parsers, measured side by side and
    // interleaved (best of fifteen), so a busy machine slows all of them alike: on a shared
    // machine whose processors change speed from one moment to the next, fewer rounds leave
    // the figures to chance.
    const std::string& text = large_config();
    double bare_libyaml = 1e9;
    double bare_libfyaml = 1e9;
    double intake = 1e9;
    double in_child = 1e9;
    for (int round = 0; round < 15; ++round) {
        in_child = std::min(in_child, best_seconds([&] {
            benchmark::DoNotOptimize(run_intake_in_child(text)); }, 1));
        bare_libyaml = std::min(bare_libyaml, best_seconds([&] {
            benchmark::DoNotOptimize(bare_libyaml_parse(text)); }, 1));
        bare_libfyaml = std::min(bare_libfyaml, best_seconds([&] {
            benchmark::DoNotOptimize(bare_libfyaml_parse(text)); }, 1));
        intake = std::min(intake, best_seconds([&] {
            benchmark::DoNotOptimize(run_prepare_configs(text)); }, 1));
    }
    std::printf("text %zu bytes; bare libfyaml %.1f ms; bare libyaml %.1f ms; "
                "prepare_configs %.1f ms\n",
                text.size(), bare_libfyaml * 1e3, bare_libyaml * 1e3, intake * 1e3);
    std::printf("time ratio against libfyaml, the loader's parser, %.2f (target <= 1.3); "
                "against libyaml %.2f\n",
                intake / bare_libfyaml, intake / bare_libyaml);
    std::printf("intake as the daemon runs it (parse child, JSON hand-over) %.1f ms: ratio against "
                "libfyaml %.2f (target <= 1.6); the child costs %.1f ms over the in-process intake\n",
                in_child * 1e3, in_child / bare_libfyaml, (in_child - intake) * 1e3);
    return 0;
}
