// The split-DNS policy on a large prepared configuration: n Tailscale short names, n private
// domains over n/8 resolvers, and a configuration of n proxies and n rules. Every part of the
// policy keeps sets beside the lists it extends, so its cost should grow near-linearly in n.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tun_dns/dns_context.hpp"
#include "tun_dns_policy/dns_policy.hpp"

namespace {

using nlohmann::json;

struct Workload {
    json config;
    std::vector<tun_dns::SplitResolver> resolvers;
    std::vector<std::string> search_domains;
};

constexpr std::size_t kDomainsPerResolver = 8;

std::string dotted(std::size_t i) {
    return std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// A configuration shaped like the intake's output, with `n` proxies and `n` rules.
json prepared_config(std::size_t n) {
    json proxies = json::array();
    json rules = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string index = std::to_string(i);
        proxies.push_back({{"name", "trojan-" + index}, {"type", "trojan"},
                           {"server", "t" + index + ".relay.example.net"}, {"port", 443u},
                           {"password", "pw-" + index}, {"udp", true}});
        rules.push_back(i % 2 == 0 ? "DOMAIN-SUFFIX,ads-" + index + ".example.com,REJECT"
                                   : "DOMAIN,host-" + index + ".example.org,trojan-" + index);
    }
    rules.push_back("MATCH,trojan-0");
    return {{"mode", "rule"},
            {"allow-lan", false},
            {"bind-address", "127.0.0.1"},
            {"dns", {{"enable", true}, {"enhanced-mode", "fake-ip"},
                     {"fake-ip-filter", {"*.lan", "+.local"}},
                     {"nameserver", {"https://dns.example.net/dns-query"}}}},
            {"tun", {{"enable", true}, {"auto-route", true},
                     {"route-exclude-address", {"10.0.0.0/8"}}}},
            {"proxies", std::move(proxies)},
            {"rules", std::move(rules)}};
}

Workload make_workload(std::size_t n) {
    Workload workload;
    workload.config = prepared_config(n);
    tun_dns::SplitResolver tailnet;
    tailnet.domains = {"tail1234.ts.net"};
    tailnet.servers = {"100.100.100.100"};
    tailnet.interface = "utun4";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string host = "host-" + std::to_string(i);
        tailnet.hosts.emplace(host, host + ".tail1234.ts.net");
    }
    workload.resolvers.push_back(std::move(tailnet));
    for (std::size_t first = 0; first < n; first += kDomainsPerResolver) {
        tun_dns::SplitResolver corporate;
        for (std::size_t i = first; i < first + kDomainsPerResolver && i < n; ++i) {
            corporate.domains.push_back("corp-" + std::to_string(i) + ".example");
        }
        corporate.servers = {"10.1." + dotted(first / kDomainsPerResolver)};
        corporate.interface = "en0";
        workload.resolvers.push_back(std::move(corporate));
    }
    workload.search_domains = {"corp-0.example", "home.arpa"};
    return workload;
}

void BM_SplitDnsPolicy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Workload workload = make_workload(n);
    for (auto _ : state) {
        state.PauseTiming();
        json config = workload.config;
        state.ResumeTiming();
        const auto applied =
            tun_dns_policy::apply(config, workload.resolvers, workload.search_domains);
        if (!applied) {
            std::fprintf(stderr, "apply failed: %s\n", applied.error().message.c_str());
            std::abort();
        }
        benchmark::DoNotOptimize(config);
        state.PauseTiming();
        config = nullptr;  // freeing the copy is not the policy's cost
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SplitDnsPolicy)
    ->RangeMultiplier(4)
    ->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
