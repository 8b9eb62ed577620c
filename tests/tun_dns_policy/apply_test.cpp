// tun_dns_policy::apply on whole configurations: what it writes, where, in which order, and
// every reason it refuses a DNS context or a configuration for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tun_dns/dns_context.hpp"
#include "tun_dns_policy/dns_policy.hpp"

namespace tun_dns_policy {
namespace {

using nlohmann::json;
using tun_dns::SplitResolver;

SplitResolver resolver(std::vector<std::string> domains, std::vector<std::string> servers, std::string interface_name,
                       std::map<std::string, std::string> hosts = {}) {
    return SplitResolver{std::move(domains), std::move(servers), std::move(interface_name), std::move(hosts)};
}

// Applies the policy and expects success.
json applied(json config, const std::vector<SplitResolver>& resolvers, const std::vector<std::string>& search = {}) {
    const auto result = apply(config, resolvers, search);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return config;
}

const json kBaseConfig = json::parse(R"({
  "dns": {"enable": true, "enhanced-mode": "fake-ip", "listen": "127.0.0.1:53"},
  "mode": "rule",
  "proxies": [{"name": "proxy-a", "port": 8080, "server": "127.0.0.1", "type": "http"}],
  "rules": ["MATCH,proxy-a"],
  "tun": {"auto-route": true, "enable": true}
})");

TEST(DnsPolicy, WorkedExampleWithMixedFamiliesAndARepeatedServer) {
    const json result = applied(kBaseConfig, {resolver({"Corp.Example."}, {"10.0.0.53", "10.0.0.53", "fd00::53"}, "en0")});
    const json expected = json::parse(R"({
      "dns": {
        "enable": true,
        "enhanced-mode": "fake-ip",
        "fake-ip-filter": ["+.corp.example"],
        "listen": "127.0.0.1:53",
        "nameserver-policy": {
          "+.corp.example": ["10.0.0.53#velmot-private-dns-1", "[fd00::53]#velmot-private-dns-1"]
        }
      },
      "mode": "rule",
      "proxies": [
        {"name": "proxy-a", "port": 8080, "server": "127.0.0.1", "type": "http"},
        {"interface-name": "en0", "name": "velmot-private-dns-1", "type": "direct"}
      ],
      "rules": ["DOMAIN-SUFFIX,corp.example,velmot-private-dns-1", "MATCH,proxy-a"],
      "tun": {"auto-route": true, "enable": true, "route-exclude-address": ["10.0.0.53/32", "fd00::53/128"]}
    })");
    EXPECT_EQ(result.dump(), expected.dump());
}

TEST(DnsPolicy, EmptyContextLeavesAnyConfigurationUntouched) {
    const json configs[] = {
        kBaseConfig,
        json::array({1, 2}),
        json("text"),
        json::parse(R"({"proxies": "not a list", "dns": [], "hosts": 7})"),
    };
    for (const auto& original : configs) {
        json config = original;
        ASSERT_TRUE(apply(config, {}, {}).has_value()) << original.dump();
        EXPECT_EQ(config.dump(), original.dump());
    }
}

TEST(DnsPolicy, SearchDomainsAloneAreExemptedAndCreateTheRuleList) {
    json config = json::parse(R"({"dns": {"fake-ip-filter": ["+.lan", 5]}, "tun": {"enable": true}})");
    config = applied(config, {}, {"Corp.Example.", "lan", "corp.example"});
    EXPECT_EQ(config.dump(), json::parse(R"({
      "dns": {"fake-ip-filter": ["+.lan", 5, "+.corp.example"]},
      "rules": [],
      "tun": {"enable": true}
    })").dump());

    json bare = json::object();
    bare = applied(bare, {}, {"corp.example"});
    EXPECT_EQ(bare.dump(), R"({"dns":{"fake-ip-filter":["+.corp.example"]},"rules":[]})");
}

TEST(DnsPolicy, EqualDomainsOfTwoResolversMergeIntoOneEntry) {
    const json result = applied(json::object(), {
                                                    resolver({"Corp.Example."}, {"10.0.0.1"}, "en0"),
                                                    resolver({"corp.example"}, {"10.0.0.2", "10.0.0.1"}, "en0"),
                                                });
    EXPECT_EQ(result["proxies"].size(), 1u);
    EXPECT_EQ(result["/dns/nameserver-policy"_json_pointer].dump(),
              R"({"+.corp.example":["10.0.0.1#velmot-private-dns-1","10.0.0.2#velmot-private-dns-1"]})");
    EXPECT_EQ(result["/tun/route-exclude-address"_json_pointer].dump(), R"(["10.0.0.1/32","10.0.0.2/32"])");
    EXPECT_EQ(result["rules"].dump(), R"(["DOMAIN-SUFFIX,corp.example,velmot-private-dns-1"])");
}

TEST(DnsPolicy, GroupsFollowAddressOrderAndInterface) {
    const json result = applied(json::object(), {
                                                    resolver({"a.example"}, {"10.0.0.1", "10.0.0.2"}, "en0"),
                                                    resolver({"b.example"}, {"10.0.0.2", "10.0.0.1"}, "en0"),
                                                    resolver({"c.example"}, {"10.0.0.1", "10.0.0.2"}, "en0"),
                                                    resolver({"d.example"}, {"10.0.0.1", "10.0.0.2"}, "en1"),
                                                });
    EXPECT_EQ(result["proxies"].dump(),
              R"([{"interface-name":"en0","name":"velmot-private-dns-1","type":"direct"},)"
              R"({"interface-name":"en0","name":"velmot-private-dns-2","type":"direct"},)"
              R"({"interface-name":"en1","name":"velmot-private-dns-3","type":"direct"}])");
    EXPECT_EQ(result["rules"].dump(), R"(["DOMAIN-SUFFIX,a.example,velmot-private-dns-1",)"
                                      R"("DOMAIN-SUFFIX,c.example,velmot-private-dns-1",)"
                                      R"("DOMAIN-SUFFIX,b.example,velmot-private-dns-2",)"
                                      R"("DOMAIN-SUFFIX,d.example,velmot-private-dns-3"])");
    EXPECT_EQ(result["/dns/nameserver-policy/+.b.example"_json_pointer].dump(),
              R"(["10.0.0.2#velmot-private-dns-2","10.0.0.1#velmot-private-dns-2"])");
    EXPECT_EQ(result["/tun/route-exclude-address"_json_pointer].dump(), R"(["10.0.0.1/32","10.0.0.2/32"])");
}

TEST(DnsPolicy, OutboundNamesSkipEveryNameAlreadyInUse) {
    json config = json::parse(R"({"proxies": [
      {"name": "velmot-private-dns-1", "type": "http"},
      "velmot-private-dns-2",
      {"name": ["velmot-private-dns-2"]},
      {"type": "http"},
      {"name": "velmot-private-dns-3"}
    ]})");
    const json result = applied(config, {
                                            resolver({"a.example"}, {"10.0.0.1"}, "en0"),
                                            resolver({"b.example"}, {"10.0.0.2"}, "en0"),
                                            resolver({"c.example"}, {"10.0.0.3"}, "en0"),
                                        });
    const auto& proxies = result["proxies"];
    ASSERT_EQ(proxies.size(), 8u);
    EXPECT_EQ(proxies[5]["name"], "velmot-private-dns-2");
    EXPECT_EQ(proxies[6]["name"], "velmot-private-dns-4");
    EXPECT_EQ(proxies[7]["name"], "velmot-private-dns-5");
    EXPECT_EQ(result["rules"].dump(), R"(["DOMAIN-SUFFIX,a.example,velmot-private-dns-2",)"
                                      R"("DOMAIN-SUFFIX,b.example,velmot-private-dns-4",)"
                                      R"("DOMAIN-SUFFIX,c.example,velmot-private-dns-5"])");
}

TEST(DnsPolicy, RulesGoFirstMostSpecificFirstInAddedOrderOnTies) {
    json config = json::parse(R"({"rules": ["DOMAIN-SUFFIX,example,DIRECT", "MATCH,DIRECT"]})");
    const json result = applied(
        config, {
                    resolver({"corp.example", "x.example"}, {"10.0.0.1"}, "en0",
                             {{"nas", "nas.corp.example"}, {"printer", "printer.a.b.corp.example"}}),
                    resolver({"a.b.corp.example"}, {"10.0.0.2"}, "en0"),
                });
    // The printer's target lies under the more specific a.b.corp.example, so it is attributed
    // to that domain's outbound, not to the resolver that declared it.
    EXPECT_EQ(result["rules"].dump(), R"(["DOMAIN-SUFFIX,a.b.corp.example,velmot-private-dns-2",)"
                                      R"("DOMAIN-SUFFIX,corp.example,velmot-private-dns-1",)"
                                      R"("DOMAIN-SUFFIX,x.example,velmot-private-dns-1",)"
                                      R"("DOMAIN,nas,velmot-private-dns-1",)"
                                      R"("DOMAIN,printer,velmot-private-dns-2",)"
                                      R"("DOMAIN-SUFFIX,example,DIRECT","MATCH,DIRECT"])");
    EXPECT_EQ(result["/dns/nameserver-policy/printer"_json_pointer].dump(), R"(["10.0.0.2#velmot-private-dns-2"])");
}

TEST(DnsPolicy, ShortNamesBecomeHostsPolicyAndExemptions) {
    json config = json::parse(R"({
      "dns": {"enhanced-mode": "fake-ip", "fake-ip-filter": ["nas"], "use-hosts": false, "use-system-hosts": true,
              "nameserver-policy": {"pi": "1.1.1.1", "+.example.org": "9.9.9.9"}},
      "hosts": {"nas": "nas.tail1234.ts.net", "router": "192.168.1.1"}
    })");
    const json result = applied(config, {resolver({"tail1234.ts.net"}, {"100.100.100.100"}, "utun4",
                                                  {{"nas", "nas.tail1234.ts.net"}, {"PI.", "pi.Tail1234.ts.net"}})},
                                {"tail1234.ts.net"});
    const json expected = json::parse(R"({
      "dns": {
        "enhanced-mode": "fake-ip",
        "fake-ip-filter": ["nas", "pi", "+.tail1234.ts.net"],
        "nameserver-policy": {
          "+.example.org": "9.9.9.9",
          "+.tail1234.ts.net": ["100.100.100.100#velmot-private-dns-1"],
          "nas": ["100.100.100.100#velmot-private-dns-1"],
          "pi": ["100.100.100.100#velmot-private-dns-1"]
        },
        "use-hosts": true,
        "use-system-hosts": false
      },
      "hosts": {"nas": "nas.tail1234.ts.net", "pi": "pi.tail1234.ts.net", "router": "192.168.1.1"},
      "proxies": [{"interface-name": "utun4", "name": "velmot-private-dns-1", "type": "direct"}],
      "rules": ["DOMAIN-SUFFIX,tail1234.ts.net,velmot-private-dns-1",
                "DOMAIN,nas,velmot-private-dns-1", "DOMAIN,pi,velmot-private-dns-1"],
      "tun": {"route-exclude-address": ["100.100.100.100/32"]}
    })");
    EXPECT_EQ(result.dump(), expected.dump());
}

TEST(DnsPolicy, MappedAddressStaysIpv6AndExistingEntriesAreNotRepeated) {
    json config = json::parse(R"({
      "dns": {"fake-ip-filter": ["+.corp.example"], "nameserver-policy": {"+.corp.example": ["8.8.8.8"]}},
      "tun": {"route-exclude-address": ["10.0.0.53/32"]}
    })");
    const json result =
        applied(config, {resolver({"corp.example"}, {"10.0.0.53", "::FFFF:10.0.0.1", "::ffff:a00:1"}, "en0")});
    EXPECT_EQ(result.dump(), json::parse(R"({
      "dns": {"fake-ip-filter": ["+.corp.example"],
              "nameserver-policy": {"+.corp.example": ["10.0.0.53#velmot-private-dns-1",
                                                       "[::ffff:10.0.0.1]#velmot-private-dns-1"]}},
      "proxies": [{"interface-name": "en0", "name": "velmot-private-dns-1", "type": "direct"}],
      "rules": ["DOMAIN-SUFFIX,corp.example,velmot-private-dns-1"],
      "tun": {"route-exclude-address": ["10.0.0.53/32", "::ffff:10.0.0.1/128"]}
    })").dump());
}

TEST(DnsPolicy, HostsOfAnyKindAreLeftAloneWithoutShortNames) {
    json config = json::parse(R"({"hosts": ["not", "an", "object"]})");
    const json result = applied(config, {resolver({"corp.example"}, {"10.0.0.1"}, "en0")});
    EXPECT_EQ(result["hosts"].dump(), R"(["not","an","object"])");
}

TEST(DnsPolicy, EveryRefusalNamesItsReason) {
    const json base = json::object();
    const auto corp = [](std::map<std::string, std::string> hosts = {}) {
        return resolver({"corp.example"}, {"10.0.0.1"}, "en0", std::move(hosts));
    };
    const struct {
        const char* what;
        json config;
        std::vector<SplitResolver> resolvers;
        std::vector<std::string> search;
        const char* reason;
    } cases[] = {
        {"interface starts with a digit", base, {resolver({"corp.example"}, {"10.0.0.1"}, "0en")}, {},
         "DNS 出站网卡格式错误"},
        {"interface checked before anything else", base, {resolver({}, {}, "")}, {}, "DNS 出站网卡格式错误"},
        {"no domains", base, {resolver({}, {"10.0.0.1"}, "en0")}, {}, "分流 DNS 必须指定域名和服务器"},
        {"no servers", base, {resolver({"corp.example"}, {}, "en0")}, {}, "分流 DNS 必须指定域名和服务器"},
        {"server is a name", base, {resolver({"corp.example"}, {"10.0.0.1", "dns.corp.example"}, "en0")}, {},
         "DNS 服务器必须是 IP 地址"},
        {"server is loopback", base, {resolver({"corp.example"}, {"::ffff:127.0.0.1"}, "en0")}, {},
         "DNS 服务器不能是回环、未指定或组播地址"},
        {"server is broadcast", base, {resolver({"corp.example"}, {"255.255.255.255"}, "en0")}, {},
         "DNS 服务器不能是回环、未指定或组播地址"},
        {"malformed domain", base, {resolver({"corp..example"}, {"10.0.0.1"}, "en0")}, {}, "域名格式错误"},
        {"malformed short name", base, {corp({{"my nas", "nas.corp.example"}})}, {}, "域名格式错误"},
        {"malformed target", base, {corp({{"nas", "nas..corp.example"}})}, {}, "域名格式错误"},
        {"malformed search domain", base, {}, {"corp.example", "-lan"}, "域名格式错误"},
        {"short name localhost", base, {corp({{"localhost", "localhost.corp.example"}})}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"short name with a dot", base, {corp({{"nas.x", "nas.corp.example"}})}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"target without a dot", base, {corp({{"nas", "nas"}})}, {}, "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"target is an address", base,
         {resolver({"10.in-addr.arpa", "0.0.1"}, {"10.0.0.1"}, "en0", {{"nas", "10.0.0.1"}})}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"target outside the resolver's domains", base,
         {corp(), resolver({"lab.example"}, {"10.0.0.2"}, "en0", {{"nas", "nas.corp.example"}})}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"target merely ends like a domain", base, {corp({{"nas", "nascorp.example"}})}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"one short name, two targets", base,
         {corp({{"nas", "nas.corp.example"}}), corp({{"NAS", "nas2.corp.example"}})}, {},
         "同一短名存在冲突的目标域名或出站网卡"},
        {"one short name, two interfaces (found before the domain conflict)", base,
         {corp({{"nas", "nas.corp.example"}}),
          resolver({"corp.example"}, {"10.0.0.1"}, "en1", {{"nas", "nas.corp.example"}})},
         {}, "同一短名存在冲突的目标域名或出站网卡"},
        {"one domain, two interfaces", base,
         {resolver({"Corp.Example."}, {"10.0.0.1"}, "en0"), resolver({"corp.example"}, {"10.0.0.1"}, "en1")}, {},
         "同一域名存在冲突的 DNS 出站网卡"},
        {"short name's most specific domain on another interface", base,
         {corp({{"nas", "nas.lab.corp.example"}}), resolver({"lab.corp.example"}, {"10.0.0.2"}, "en1")}, {},
         "短名与专用域名的出站网卡冲突"},
        {"root is a list", json::array(), {corp()}, {}, "TUN 配置必须是对象"},
        {"root is null, search domains only", json(), {}, {"lan"}, "TUN 配置必须是对象"},
        {"proxies is an object", json::parse(R"({"proxies": {}})"), {corp()}, {}, "代理节点和规则必须是数组"},
        {"rules is text", json::parse(R"({"rules": "MATCH,DIRECT"})"), {}, {"lan"}, "代理节点和规则必须是数组"},
        {"dns is a list", json::parse(R"({"dns": []})"), {corp()}, {}, "DNS 和 TUN 配置必须是对象"},
        {"tun is true", json::parse(R"({"tun": true})"), {}, {"lan"}, "DNS 和 TUN 配置必须是对象"},
        {"hosts is a list", json::parse(R"({"hosts": []})"), {corp({{"nas", "nas.corp.example"}})}, {},
         "短名 hosts 配置必须是对象"},
        {"hosts maps the short name elsewhere", json::parse(R"({"hosts": {"nas": "files.corp.example"}})"),
         {corp({{"nas", "nas.corp.example"}})}, {}, "短名与已有 hosts 配置冲突"},
        {"hosts maps the short name to a list", json::parse(R"({"hosts": {"nas": ["nas.corp.example"]}})"),
         {corp({{"nas", "nas.corp.example"}})}, {}, "短名与已有 hosts 配置冲突"},
        {"nameserver-policy is a list", json::parse(R"({"dns": {"nameserver-policy": []}})"), {corp()}, {},
         "DNS 分流策略和路由排除列表格式错误"},
        {"fake-ip-filter is an object", json::parse(R"({"dns": {"fake-ip-filter": {}}})"), {}, {"lan"},
         "DNS 分流策略和路由排除列表格式错误"},
        {"route-exclude-address is text", json::parse(R"({"tun": {"route-exclude-address": "10.0.0.0/8"}})"),
         {corp()}, {}, "DNS 分流策略和路由排除列表格式错误"},
    };
    for (const auto& c : cases) {
        json config = c.config;
        const auto result = apply(config, c.resolvers, c.search);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().message, std::string("本机分流 DNS 配置无效：") + c.reason) << c.what;
    }
}

// Each case holds two faults; the one met first in the order of the passes is reported.
TEST(DnsPolicy, TheFirstFaultInPassOrderWins) {
    const auto corp_on = [](std::string interface_name, std::map<std::string, std::string> hosts = {}) {
        return resolver({"corp.example"}, {"10.0.0.1"}, std::move(interface_name), std::move(hosts));
    };
    const struct {
        const char* what;
        json config;
        std::vector<SplitResolver> resolvers;
        std::vector<std::string> search;
        const char* reason;
    } cases[] = {
        {"servers in their order: loopback first", json::object(),
         {resolver({"corp.example"}, {"127.0.0.1", "dns.example"}, "en0")}, {}, "DNS 服务器不能是回环、未指定或组播地址"},
        {"servers in their order: a name first", json::object(),
         {resolver({"corp.example"}, {"dns.example", "127.0.0.1"}, "en0")}, {}, "DNS 服务器必须是 IP 地址"},
        {"servers before domains", json::object(), {resolver({"corp..example"}, {"dns.example"}, "en0")}, {},
         "DNS 服务器必须是 IP 地址"},
        {"domains before short names", json::object(),
         {resolver({"corp..example"}, {"10.0.0.1"}, "en0", {{"localhost", "localhost.corp.example"}})}, {},
         "域名格式错误"},
        {"short names before the domain's interface", json::object(),
         {corp_on("en0"), corp_on("en1", {{"nas", "nas"}})}, {}, "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"resolvers in list order", json::object(), {corp_on("en0", {{"nas", "nas"}}), corp_on("0bad")}, {},
         "短名必须指向该专用 DNS 域名下的完整主机名"},
        {"short-name pass before search domains", json::object(),
         {corp_on("en0", {{"nas", "nas.lab.corp.example"}}), resolver({"lab.corp.example"}, {"10.0.0.2"}, "en1")},
         {"-lan"}, "短名与专用域名的出站网卡冲突"},
        {"the DNS context before the configuration", json::array(), {corp_on("en0")}, {"-lan"}, "域名格式错误"},
        {"proxies and rules before dns and tun", json::parse(R"({"dns": [], "rules": {}})"), {corp_on("en0")}, {},
         "代理节点和规则必须是数组"},
        {"dns and tun before hosts", json::parse(R"({"hosts": [], "tun": []})"),
         {corp_on("en0", {{"nas", "nas.corp.example"}})}, {}, "DNS 和 TUN 配置必须是对象"},
        {"hosts before the policy lists", json::parse(R"({"dns": {"fake-ip-filter": {}}, "hosts": {"nas": "x.example"}})"),
         {corp_on("en0", {{"nas", "nas.corp.example"}})}, {}, "短名与已有 hosts 配置冲突"},
        {"hosts unchecked without short names", json::parse(R"({"hosts": [], "tun": {"route-exclude-address": {}}})"),
         {corp_on("en0")}, {}, "DNS 分流策略和路由排除列表格式错误"},
    };
    for (const auto& c : cases) {
        json config = c.config;
        const auto result = apply(config, c.resolvers, c.search);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().message, std::string("本机分流 DNS 配置无效：") + c.reason) << c.what;
    }
}

TEST(DnsPolicy, ThousandsOfShortNamesAreAllWritten) {
    std::map<std::string, std::string> hosts;
    for (int i = 0; i < 4096; ++i) {
        const std::string name = "host" + std::to_string(i);
        hosts.emplace(name, name + ".tail1234.ts.net");
    }
    json config = json::parse(R"({"rules": ["MATCH,DIRECT"]})");
    const json result = applied(config, {resolver({"tail1234.ts.net"}, {"100.100.100.100"}, "utun4", hosts)});
    EXPECT_EQ(result["hosts"].size(), 4096u);
    EXPECT_EQ(result["/dns/nameserver-policy"_json_pointer].size(), 4097u);
    EXPECT_EQ(result["/dns/fake-ip-filter"_json_pointer].size(), 4097u);
    const auto& rules = result["rules"];
    ASSERT_EQ(rules.size(), 4098u);
    EXPECT_EQ(rules.front(), "DOMAIN-SUFFIX,tail1234.ts.net,velmot-private-dns-1");
    EXPECT_EQ(rules[1], "DOMAIN,host0,velmot-private-dns-1");  // short-name (byte) order
    EXPECT_EQ(rules[2], "DOMAIN,host1,velmot-private-dns-1");
    EXPECT_EQ(rules[3], "DOMAIN,host10,velmot-private-dns-1");
    EXPECT_EQ(rules.back(), "MATCH,DIRECT");
}

}  // namespace
}  // namespace tun_dns_policy
