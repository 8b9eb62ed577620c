// Time of decode_request on a normal start (an 8 MiB YAML text in one string), with the
// command first as clients send it and last, beside a whole strict parse of the same body
// into a value tree, which is what decoding did before it built only the kept members.
#include <benchmark/benchmark.h>

#include <string>

#include "common/strict_json.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

std::string yaml_text() {
    std::string text;
    while (text.size() < 8 * 1024 * 1024) text += "  - DOMAIN-SUFFIX,example.com,PROXY\n";
    return text;
}

const std::string& start_body(bool command_first) {
    static const std::string first =
        tun_service_shared::encode_request(tun_service_shared::StartRequest{yaml_text(), std::nullopt});
    static const std::string last = [] {
        std::string body = R"({"tailscale":null,"config":)";
        body += nlohmann::json(yaml_text()).dump();
        return body + R"(,"command":"start"})";
    }();
    return command_first ? first : last;
}

void BM_DecodeStart(benchmark::State& state) {
    const std::string& body = start_body(state.range(0) != 0);
    for (auto _ : state) {
        auto request = tun_service_shared::decode_request(body);
        if (!request) state.SkipWithError("refused");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStart)->ArgName("command_first")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_WholeTree(benchmark::State& state) {
    const std::string& body = start_body(true);
    for (auto _ : state) {
        auto document = common::parse_strict_json(body);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WholeTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
