// Time of the strict JSON reader on the parse child's answer for the large realistic
// configuration (its compact JSON, about 7.5 MB), read into ConfigValue in an arena as the
// intake reads it: whole, and in the 256 KiB pieces of a pipe. The figure is the reader's and
// the tree builder's together; the time to drop the tree again is shown beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json_dom.hpp"
#include "large_config.hpp"
#include "registered_benchmarks.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/config_value.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::ConfigValue;

constexpr std::size_t kPiece = 256 * 1024;

const std::string& answer_text() {
    static const std::string text = [] {
        const std::string yaml = bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096);
        std::string json;
        const auto streamed = tun_service_shared::stream_config_json(yaml, [&](std::string_view piece) {
            json.append(piece);
            return true;
        });
        if (!streamed) {
            std::fprintf(stderr, "load failed: %s\n", streamed.error().message.c_str());
            std::abort();
        }
        return json;
    }();
    return text;
}

struct ReadTimes {
    double read_ms;           // the text read and the tree built
    double read_and_drop_ms;  // and the tree dropped again
};

double since(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Reads the answer into a fresh arena, whole (piece 0) or in pieces, and drops it.
ReadTimes read_answer(std::size_t piece) {
    ReadTimes times{};
    const auto start = std::chrono::steady_clock::now();
    {
        tun_service_shared::ConfigArena arena;
        const tun_service_shared::ArenaScope scope(arena);
        std::optional<common::BasicStrictJsonDocument<ConfigValue>> document;
        if (piece == 0) {
            document = common::parse_strict_json_as<ConfigValue>(answer_text());
        } else {
            common::TextInPieces pieces(answer_text(), piece);
            document = common::parse_strict_json_as<ConfigValue>(pieces);
        }
        times.read_ms = since(start);
        if (!document) {
            std::fprintf(stderr, "the answer was refused\n");
            std::abort();
        }
    }
    times.read_and_drop_ms = since(start);
    return times;
}

// The time of the read alone: dropping the tree is the arena's cost, not the reader's.
void read_benchmark(benchmark::State& state, std::size_t piece) {
    for (auto _ : state) state.SetIterationTime(read_answer(piece).read_ms / 1e3);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

void BM_ReadAnswerWhole(benchmark::State& state) { read_benchmark(state, 0); }
BENCHMARK(BM_ReadAnswerWhole)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadAnswerInPieces(benchmark::State& state) { read_benchmark(state, kPiece); }
BENCHMARK(BM_ReadAnswerInPieces)->UseManualTime()->Unit(benchmark::kMillisecond);

void keep_best(ReadTimes& best, const ReadTimes& round) {
    best.read_ms = std::min(best.read_ms, round.read_ms);
    best.read_and_drop_ms = std::min(best.read_and_drop_ms, round.read_and_drop_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::run_registered_benchmarks(argc, argv)) return 1;

    // Best of fifteen runs each, interleaved so a machine whose speed varies slows both alike.
    ReadTimes whole{1e9, 1e9};
    ReadTimes pieces{1e9, 1e9};
    for (int round = 0; round < 15; ++round) {
        keep_best(whole, read_answer(0));
        keep_best(pieces, read_answer(kPiece));
    }
    const double megabytes = static_cast<double>(answer_text().size()) / 1e6;
    std::printf("strict JSON read of a %.2f MB answer into ConfigValue, best of 15:\n", megabytes);
    std::printf("  whole: read %.2f ms (%.0f MB/s), with the drop %.2f ms\n", whole.read_ms,
                megabytes / whole.read_ms * 1e3, whole.read_and_drop_ms);
    std::printf("  256 KiB pieces: read %.2f ms (%.0f MB/s), with the drop %.2f ms\n", pieces.read_ms,
                megabytes / pieces.read_ms * 1e3, pieces.read_and_drop_ms);
    return 0;
}
