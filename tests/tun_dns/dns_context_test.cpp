#include "tun_dns/system_dns_context.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "plist_builders.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/temporary_dns.hpp"

namespace {

using dns_test::Dict;
using dns_test::dns_entity;
using dns_test::dns_key;
using dns_test::DnsEntity;
using dns_test::interface_entity;
using dns_test::ipv4_key;
using dns_test::ipv6_key;
using tun_dns::SplitResolver;

// Answers "utun9" for every server except 10.0.0.99, and remembers what it was asked.
struct FakeLookup {
    std::vector<std::string> asked;
    tun_dns::InterfaceLookup function() {
        return [this](const std::string& server) -> common::Result<std::string> {
            asked.push_back(server);
            if (server == "10.0.0.99") return common::fail("lookup failed");
            return std::string("utun9");
        };
    }
};

SplitResolver resolver(std::vector<std::string> domains, std::string server, std::string interface) {
    return SplitResolver{std::move(domains), {std::move(server)}, std::move(interface), {}};
}

struct ContextCase {
    const char* name;
    std::function<void(Dict&)> build;
    std::string error;  // empty: success expected
    std::vector<SplitResolver> resolvers;
    std::vector<std::string> search_domains;
    std::vector<std::string> lookups;
};

TEST(ContextFromSnapshot, RulesOfTheContext) {
    const std::vector<ContextCase> cases = {
        {"no DNS entity at all",
         [](Dict& s) { s.set(ipv4_key("A"), interface_entity("en0")); },
         "", {}, {}, {}},
        {"other VPN owns the default domain (empty text), even beside a valid service",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}, .interface = "en0"}));
             s.set(dns_key("B"), dns_entity({.match_domains = {{"x", ""}}, .servers = {{"10.0.0.2"}}}));
         },
         "检测到其他 VPN 的默认域 DNS 接管；请关闭其 DNS Override 后重试全局代理", {}, {}, {}},
        {"other VPN owns the default domain (a dot)",
         [](Dict& s) { s.set(dns_key("B"), dns_entity({.match_domains = {{"."}}, .servers = {{"10.0.0.2"}}})); },
         "检测到其他 VPN 的默认域 DNS 接管；请关闭其 DNS Override 后重试全局代理", {}, {}, {}},
        {"primary service with a domain name and two servers",
         [](Dict& s) {
             s.set(dns_key("P"), dns_entity({.search_domains = {{"home.arpa"}}, .servers = {{"192.168.1.1", "fe80::1"}},
                                             .domain_name = "lan", .interface = "en0"}));
         },
         "", {resolver({"lan"}, "192.168.1.1", "en0"), resolver({"lan"}, "fe80::1", "en0")}, {"home.arpa"}, {}},
        {"a domain name of '.' or '' adds nothing, so the service only gives search domains",
         [](Dict& s) {
             s.set(dns_key("P"), dns_entity({.search_domains = {{"b.example", "a.example"}}, .servers = {{"1.1.1.1"}}, .domain_name = "."}));
             s.set(dns_key("Q"), dns_entity({.search_domains = {{"a.example"}}, .servers = {{"1.1.1.2"}}, .domain_name = ""}));
         },
         "", {}, {"a.example", "b.example"}, {}},
        {"Tailscale search domains become private domains",
         [](Dict& s) {
             s.set(dns_key("T"), dns_entity({.search_domains = {{"example.ts.net", "corp.example", ".ts.net", "ts.net"}},
                                             .servers = {{"100.100.100.100"}}, .interface = "utun4"}));
         },
         "", {resolver({".ts.net", "example.ts.net"}, "100.100.100.100", "utun4")},
         {".ts.net", "corp.example", "example.ts.net", "ts.net"}, {}},
        {"a Tailscale server text with a trailing blank is not Tailscale",
         [](Dict& s) {
             s.set(dns_key("T"), dns_entity({.search_domains = {{"example.ts.net"}}, .servers = {{"100.100.100.100 "}}}));
         },
         "", {}, {"example.ts.net"}, {}},
        {"match domains are sorted and de-duplicated, DomainName joins them",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"b", "a", "b"}}, .servers = {{"10.0.0.1"}},
                                             .domain_name = "a", .interface = "en0"}));
         },
         "", {resolver({"a", "b"}, "10.0.0.1", "en0")}, {}, {}},
        {"interface from the IPv4 and IPv6 entities, lookup only where neither states it",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1", "fd00::53"}}}));
             s.set(ipv4_key("A"), interface_entity("en5"));
             s.set(ipv6_key("A"), interface_entity("en6"));
             s.set(dns_key("B"), dns_entity({.match_domains = {{"lab"}}, .servers = {{"10.0.0.2", "fd00::54"}}}));
             s.set(ipv4_key("B"), Dict{}.set("Addresses", std::vector<std::string>{"10.0.0.9"}).take());
         },
         "",
         {resolver({"corp"}, "10.0.0.1", "en5"), resolver({"corp"}, "fd00::53", "en6"),
          resolver({"lab"}, "10.0.0.2", "utun9"), resolver({"lab"}, "fd00::54", "utun9")},
         {}, {"10.0.0.2", "fd00::54"}},
        {"the DNS entity's interface wins and the lookup is never asked",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}, .interface = "en0"}));
             s.set(ipv4_key("A"), interface_entity("en5"));
         },
         "", {resolver({"corp"}, "10.0.0.1", "en0")}, {}, {}},
        {"two services with the same domains, server and interface give one entry, sorted",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"zeta"}}, .servers = {{"10.0.0.1"}}, .interface = "en0"}));
             s.set(dns_key("B"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.3"}}, .interface = "en0"}));
             s.set(dns_key("C"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.3"}}, .interface = "en0"}));
             s.set(dns_key("D"), dns_entity({.match_domains = {{"corp", "a"}}, .servers = {{"10.0.0.3"}}, .interface = "en0"}));
         },
         "",
         {resolver({"a", "corp"}, "10.0.0.3", "en0"), resolver({"corp"}, "10.0.0.3", "en0"),
          resolver({"zeta"}, "10.0.0.1", "en0")},
         {}, {}},
        {"private domains with an empty server list",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = std::vector<std::string>{}})); },
         "专用域名没有可确认的 DNS 服务器，已阻止全局网络启动", {}, {}, {}},
        {"private domains without a server key",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.domain_name = "corp"})); },
         "专用域名没有可确认的 DNS 服务器，已阻止全局网络启动", {}, {}, {}},
        {"a server with a zone suffix",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"fe80::1%en0"}}})); },
         "专用 DNS 服务器不是有效 IP 地址", {}, {}, {}},
        {"an address entity that is not a dictionary",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}}));
             s.set(ipv4_key("A"), "en0");
         },
         "专用 DNS 服务接口状态无效", {}, {}, {}},
        {"an interface name with a blank",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}, .interface = "en 0"})); },
         "专用 DNS 的出口网卡标识无效", {}, {}, {}},
        {"an empty interface name from the address entity",
         [](Dict& s) {
             s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}}));
             s.set(ipv4_key("A"), interface_entity(""));
         },
         "专用 DNS 的出口网卡标识无效", {}, {}, {}},
        {"a lookup error passes through",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.match_domains = {{"corp"}}, .servers = {{"10.0.0.99"}}})); },
         "lookup failed", {}, {}, {"10.0.0.99"}},
        {"a DNS entity that is not a dictionary",
         [](Dict& s) { s.set(dns_key("A"), dns_test::string_array({"x"})); },
         "macOS DNS 服务设置无效", {}, {}, {}},
        {"a list that is not an array",
         [](Dict& s) { s.set(dns_key("A"), Dict{}.set("SearchDomains", "corp").take()); },
         "macOS DNS 设置中的列表无效", {}, {}, {}},
        {"a list element that is not a string",
         [](Dict& s) {
             tun_dns::Owned list = dns_test::string_array({"ok"});
             tun_dns::plist_array_append(list.get(), tun_dns::plist_make_integer(3));
             s.set(dns_key("A"), Dict{}.set("ServerAddresses", std::move(list)).take());
         },
         "macOS DNS 设置中的字符串无效", {}, {}, {}},
        {"a domain name that is not a string",
         [](Dict& s) { s.set(dns_key("A"), Dict{}.set("DomainName", tun_dns::plist_make_integer(1)).take()); },
         "macOS DNS 设置中的字符串无效", {}, {}, {}},
        {"text that is not UTF-8",
         [](Dict& s) { s.set(dns_key("A"), dns_entity({.search_domains = {{"bad\xff"}}})); },
         "无效网络服务标识", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict snapshot;
        c.build(snapshot);
        FakeLookup lookup;
        auto context = tun_dns::context_from_snapshot_with(snapshot.get(), lookup.function());
        EXPECT_EQ(lookup.asked, c.lookups);
        if (!c.error.empty()) {
            ASSERT_FALSE(context);
            EXPECT_EQ(context.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(context) << context.error().message;
        EXPECT_EQ(context->resolvers, c.resolvers);
        EXPECT_EQ(context->search_domains, c.search_domains);
        auto parsed = tun_dns::plist_from_bytes(context->snapshot);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(tun_dns::plist_equal(parsed->get(), snapshot.get()));
    }
}

// The system side: one store connection, the snapshot filtered, nothing left open.
TEST(DnsContext, ReadsTheStoreAndIgnoresTheServicesOwnEntity) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    Dict wifi_dns;
    wifi_dns.set("SupplementalMatchDomains", std::vector<std::string>{"corp"}).set("ServerAddresses", std::vector<std::string>{"10.0.0.1"});
    state->set_value(dns_key("wifi"), wifi_dns.get());
    state->set_value(ipv4_key("wifi"), interface_entity("en0").get());
    state->set_value("State:/Network/Global/DNS", dns_entity({.servers = {{"9.9.9.9"}}}).get());
    const auto connect = tun_dns::in_memory_store_connector(state);
    FakeLookup lookup;

    auto before = tun_dns::dns_context_with(connect, lookup.function());
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->resolvers, (std::vector<SplitResolver>{resolver({"corp"}, "10.0.0.1", "en0")}));
    EXPECT_EQ(state->open_connection_count(), 0u);

    // The service's own temporary entity, published by another connection, is not part of it.
    tun_dns::InMemoryDynamicStore publisher(state);
    ASSERT_TRUE(publisher.add_temporary_value(tun_dns::kTemporaryDnsKey,
                                              dns_entity({.match_domains = {{""}}, .servers = {{"127.0.0.1"}}}).get()));
    auto during = tun_dns::dns_context_with(connect, lookup.function());
    ASSERT_TRUE(during) << during.error().message;
    EXPECT_EQ(*during, *before);
    auto fingerprint_before = tun_dns::plist_from_bytes(before->snapshot);
    auto fingerprint_during = tun_dns::plist_from_bytes(during->snapshot);
    ASSERT_TRUE(fingerprint_before && fingerprint_during);
    EXPECT_TRUE(tun_dns::plist_equal(fingerprint_before->get(), fingerprint_during->get()));
    EXPECT_TRUE(lookup.asked.empty());
}

TEST(DnsContext, FailsWithoutAStoreOrWithABrokenOne) {
    const tun_dns::StoreConnector none = [](std::string_view) { return std::unique_ptr<tun_dns::DynamicStore>(); };
    auto context = tun_dns::dns_context_with(none, FakeLookup{}.function());
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message, "无法读取 macOS 网络设置");

    // The store answers with something that is not a dictionary.
    struct ArrayStore final : tun_dns::DynamicStore {
        tun_dns::Owned copy_multiple(const std::vector<std::string>&) override { return tun_dns::plist_make_array(); }
        bool add_temporary_value(std::string_view, tun_dns::PlistRef) override { return false; }
        tun_dns::Owned copy_value(std::string_view) override { return {}; }
        bool remove_value(std::string_view) override { return false; }
    };
    ArrayStore store;
    auto snapshot = tun_dns::copy_snapshot(store);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message, "无法读取 macOS DNS 服务快照");
}

}  // namespace
