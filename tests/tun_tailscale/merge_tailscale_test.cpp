// merge_tailscale_with: the tunnel check, what it takes out of the system's resolvers, what
// it adds, and that the split-DNS policy turns the result into a working configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tun_dns/merge_tailscale.hpp"
#include "tun_dns_policy/dns_policy.hpp"

namespace tun_dns {
namespace {

using tun_tailscale::TailscaleDns;

const TailscaleDns kTailnet{"tail1234.ts.net", {"nas", "pi", "nas"}};

// A lookup that answers one interface name and records the addresses it was asked about.
struct FakeLookup {
    common::Result<std::string> answer;
    std::vector<std::string> asked;

    std::function<common::Result<std::string>(const std::string&)> function() {
        return [this](const std::string& address) {
            asked.push_back(address);
            return answer;
        };
    }
};

SplitResolver system_resolver(std::vector<std::string> domains, std::string server, std::string interface_name) {
    return SplitResolver{std::move(domains), {std::move(server)}, std::move(interface_name), {}};
}

TEST(MergeTailscale, AppendsTheMagicDnsResolverOnItsTunnel) {
    FakeLookup lookup{std::string("utun7"), {}};
    DnsContext context{"snapshot", {system_resolver({"corp.example"}, "10.0.0.53", "en0")}, {"corp.example"}};
    ASSERT_TRUE(merge_tailscale_with(context, kTailnet, lookup.function()).has_value());

    EXPECT_EQ(lookup.asked, std::vector<std::string>{"100.100.100.100"});
    const DnsContext expected{
        "snapshot",
        {system_resolver({"corp.example"}, "10.0.0.53", "en0"),
         SplitResolver{{"tail1234.ts.net"},
                       {"100.100.100.100"},
                       "utun7",
                       {{"nas", "nas.tail1234.ts.net"}, {"pi", "pi.tail1234.ts.net"}}}},
        {"corp.example", "tail1234.ts.net"}};
    EXPECT_EQ(context, expected);
}

TEST(MergeTailscale, TakesTheSuffixOutOfSystemResolversOnly) {
    FakeLookup lookup{std::string("utun3"), {}};
    DnsContext context{"",
                       {
                           system_resolver({"TAIL1234.TS.NET.."}, "100.100.100.100", "utun3"),
                           system_resolver({"100.100.in-addr.arpa", "Tail1234.ts.net."}, "100.100.100.100", "utun3"),
                           system_resolver({"dev.tail1234.ts.net"}, "10.0.0.9", "en0"),
                           system_resolver({"xtail1234.ts.net"}, "10.0.0.8", "en0"),
                       },
                       {"tail1234.ts.net", "lan"}};
    ASSERT_TRUE(merge_tailscale_with(context, TailscaleDns{"tail1234.ts.net", {}}, lookup.function()).has_value());
    ASSERT_EQ(context.resolvers.size(), 4u);
    EXPECT_EQ(context.resolvers[0], system_resolver({"100.100.in-addr.arpa"}, "100.100.100.100", "utun3"));
    EXPECT_EQ(context.resolvers[1], system_resolver({"dev.tail1234.ts.net"}, "10.0.0.9", "en0"));
    EXPECT_EQ(context.resolvers[2], system_resolver({"xtail1234.ts.net"}, "10.0.0.8", "en0"));
    EXPECT_EQ(context.resolvers[3], (SplitResolver{{"tail1234.ts.net"}, {"100.100.100.100"}, "utun3", {}}));
    EXPECT_EQ(context.search_domains, (std::vector<std::string>{"tail1234.ts.net", "lan"}));
}

TEST(MergeTailscale, RefusesWithoutATunnelRoute) {
    const char* interfaces[] = {"en0", "utun", "utun1a", "xutun1", "UTUN1", "utun 1", ""};
    for (const char* name : interfaces) {
        FakeLookup lookup{std::string(name), {}};
        DnsContext context;
        const auto result = merge_tailscale_with(context, kTailnet, lookup.function());
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().message, "Tailscale DNS 没有可用的隧道路由，请确认 Tailscale 已连接") << name;
    }
    DnsContext context;
    EXPECT_FALSE(merge_tailscale_with(context, kTailnet, nullptr).has_value());
}

TEST(MergeTailscale, PassesValidationAndLookupErrorsOnUnchanged) {
    FakeLookup failing{common::fail("route get: no route"), {}};
    DnsContext context;
    auto result = merge_tailscale_with(context, kTailnet, failing.function());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "route get: no route");

    FakeLookup working{std::string("utun1"), {}};
    result = merge_tailscale_with(context, TailscaleDns{"Tail.ts.net", {}}, working.function());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Tailscale MagicDNS 信息无效，无法安全保留尾网解析");
    EXPECT_TRUE(working.asked.empty());  // validation comes before any route lookup
    EXPECT_EQ(context, DnsContext{});
}

TEST(MergeTailscale, MergedContextBecomesTailnetPolicy) {
    FakeLookup lookup{std::string("utun4"), {}};
    DnsContext context{"", {system_resolver({"tail1234.ts.net"}, "100.100.100.100", "utun4")}, {}};
    ASSERT_TRUE(merge_tailscale_with(context, TailscaleDns{"tail1234.ts.net", {"nas"}}, lookup.function()).has_value());

    nlohmann::json config = nlohmann::json::parse(R"({"dns": {"enhanced-mode": "fake-ip"}, "rules": ["MATCH,DIRECT"]})");
    const auto applied = tun_dns_policy::apply(config, context.resolvers, context.search_domains);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_EQ(config.dump(), nlohmann::json::parse(R"({
      "dns": {
        "enhanced-mode": "fake-ip",
        "fake-ip-filter": ["nas", "+.tail1234.ts.net"],
        "nameserver-policy": {
          "+.tail1234.ts.net": ["100.100.100.100#velmot-private-dns-1"],
          "nas": ["100.100.100.100#velmot-private-dns-1"]
        },
        "use-hosts": true,
        "use-system-hosts": false
      },
      "hosts": {"nas": "nas.tail1234.ts.net"},
      "proxies": [{"interface-name": "utun4", "name": "velmot-private-dns-1", "type": "direct"}],
      "rules": ["DOMAIN-SUFFIX,tail1234.ts.net,velmot-private-dns-1", "DOMAIN,nas,velmot-private-dns-1",
                "MATCH,DIRECT"],
      "tun": {"route-exclude-address": ["100.100.100.100/32"]}
    })").dump());
}

}  // namespace
}  // namespace tun_dns
