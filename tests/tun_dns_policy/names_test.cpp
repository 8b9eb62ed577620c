// The small checks of the split-DNS policy: domain normalization, the name-under-domain test,
// the interface name check and the server address check with its RFC 5952 text.
#include <gtest/gtest.h>

#include <string>

#include "common/ip_address.hpp"
#include "tun_dns_policy/domain_name.hpp"
#include "tun_dns_policy/interface_name.hpp"
#include "tun_dns_policy/server_address.hpp"

namespace tun_dns_policy {
namespace {

const std::string kMalformed = "本机分流 DNS 配置无效：域名格式错误";

TEST(NormalizeDomain, AcceptsAndLowersValidNames) {
    const struct {
        std::string input, expected;
    } cases[] = {
        {"Corp.Example.", "corp.example"},
        {"corp.example", "corp.example"},
        {"A", "a"},
        {"under_score.x-y.Z9", "under_score.x-y.z9"},
        {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
        // 253 bytes after the one final dot is removed.
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd') + ".",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd')},
    };
    for (const auto& c : cases) {
        const auto result = normalize_domain(c.input);
        ASSERT_TRUE(result.has_value()) << c.input;
        EXPECT_EQ(*result, c.expected) << c.input;
    }
}

TEST(NormalizeDomain, RefusesMalformedNames) {
    const std::string too_long = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                 "." + std::string(62, 'd');  // 254 bytes
    const std::string cases[] = {
        "", ".", "corp.example..", "..", ".corp", "corp..example", std::string(64, 'a'), too_long,
        "-corp.example", "corp-.example", "corp.exa mple", "corp/example", "corp:53", "bücher.example",
        std::string("corp\0x", 6),
    };
    for (const auto& input : cases) {
        const auto result = normalize_domain(input);
        ASSERT_FALSE(result.has_value()) << input;
        EXPECT_EQ(result.error().message, kMalformed) << input;
    }
}

TEST(NameInDomain, MatchesOnlyAtLabelBoundaries) {
    const struct {
        const char* name;
        const char* domain;
        bool expected;
    } cases[] = {
        {"corp.example", "corp.example", true},   {"a.corp.example", "corp.example", true},
        {"a.b.corp.example", "corp.example", true}, {"xcorp.example", "corp.example", false},
        {"example", "corp.example", false},        {"Corp.example", "corp.example", false},
        {"corp.example.org", "corp.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(name_in_domain(c.name, c.domain), c.expected) << c.name << " / " << c.domain;
}

TEST(InterfaceName, AcceptsOnlyPlainNames) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"en0", true},  {"utun4", true},  {"bridge100", true},     {"a.b-c_d", true}, {std::string(32, 'e'), true},
        {"", false},    {"0en", false},   {"-en0", false},         {"en 0", false},   {std::string(33, 'e'), false},
        {"en0/", false}, {"én0", false},  {std::string("en\0", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(interface(c.name), c.valid) << c.name;
}

TEST(ServerAddress, AcceptsReachableAddressesAndWritesThemCanonically) {
    const struct {
        const char* input;
        bool v4;
        const char* text;
    } cases[] = {
        {"10.0.0.53", true, "10.0.0.53"},
        {"100.100.100.100", true, "100.100.100.100"},
        {"1.0.0.0", true, "1.0.0.0"},
        {"223.255.255.255", true, "223.255.255.255"},
        {"240.0.0.1", true, "240.0.0.1"},
        {"FD00:0:0:0::53", false, "fd00::53"},
        {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0001:0001:0001:0001:0001", false, "2001:db8:0:1:1:1:1:1"},
        {"::ffff:10.0.0.1", false, "::ffff:10.0.0.1"},
        {"::ffff:a00:1", false, "::ffff:10.0.0.1"},
        {"::10.0.0.1", false, "::a00:1"},
        {"::2", false, "::2"},
        {"fe80::1", false, "fe80::1"},
        {"fe00::", false, "fe00::"},
    };
    for (const auto& c : cases) {
        const auto address = server_address(c.input);
        ASSERT_TRUE(address.has_value()) << c.input;
        EXPECT_EQ(address->is_v4(), c.v4) << c.input;
        EXPECT_EQ(common::format_ip_address(*address), c.text) << c.input;
    }
}

TEST(ServerAddress, RefusesTextsThatAreNoAddress) {
    const char* cases[] = {"", "dns.corp.example", "10.0.0", "10.0.0.256", "10.0.0.53:53", "[fd00::53]",
                           "fd00::53%en0", " 10.0.0.53", "fd00::53/128"};
    for (const char* input : cases) {
        const auto address = server_address(input);
        ASSERT_FALSE(address.has_value()) << input;
        EXPECT_EQ(address.error().message, "本机分流 DNS 配置无效：DNS 服务器必须是 IP 地址") << input;
    }
}

TEST(ServerAddress, RefusesLoopbackUnspecifiedMulticastAndBroadcast) {
    const char* cases[] = {"0.0.0.0",         "127.0.0.1",        "127.255.255.254", "224.0.0.251",
                           "239.255.255.250", "255.255.255.255",  "::",              "::1",
                           "ff02::fb",        "ff00::",           "::ffff:127.0.0.1", "::ffff:0.0.0.0",
                           "::ffff:224.0.0.1", "::ffff:255.255.255.255"};
    for (const char* input : cases) {
        const auto address = server_address(input);
        ASSERT_FALSE(address.has_value()) << input;
        EXPECT_EQ(address.error().message, "本机分流 DNS 配置无效：DNS 服务器不能是回环、未指定或组播地址") << input;
    }
}

}  // namespace
}  // namespace tun_dns_policy
