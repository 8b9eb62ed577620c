#include "tun_service_shared/config/prepare_configs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "intake_cases.hpp"

namespace {

using intake_test::accepted;
using intake_test::Case;
using intake_test::kBase;
using intake_test::outcome;
using nlohmann::json;

TEST(PrepareConfigs, TopLevelRules) {
    const Case cases[] = {
        {"minimal", kBase, ""},
        {"list at the top", "- 1\n- 2\n", "invalid TUN root config"},
        {"scalar at the top", "hello\n", "invalid TUN root config"},
        {"empty text", "", "invalid TUN root config"},
        // The first unknown key in byte order is named, whatever the text order.
        {"unknown keys", "zeta: 1\n" + kBase + "alpha: 2\n", "unsupported TUN root option: alpha"},
        {"profile is the service's", kBase + "profile: {store-selected: true}\n",
         "unsupported TUN root option: profile"},
        {"case matters", kBase + "Mode: rule\n", "unsupported TUN root option: Mode"},
        {"no tun, before dns", "mode: rule\n", "invalid TUN tun config"},
        {"no dns", "tun: {enable: true, auto-route: true}\n", "invalid TUN dns config"},
        {"scalars", kBase + "mode: rule\nlog-level: debug\nipv6: true\nsecret: s\n", ""},
        {"nested mode", kBase + "mode: [rule]\n", "invalid TUN mode"},
        {"nested log-level", kBase + "log-level: [debug]\n", "invalid TUN log-level"},
        {"log-level object", kBase + "log-level: {level: debug}\n", "invalid TUN log-level"},
        {"log-level null", kBase + "log-level:\n", ""},
        {"nested secret", kBase + "secret: {a: 1}\n", "invalid TUN secret"},
        {"nested controller", kBase + "external-controller: {host: x}\n",
         "invalid TUN external-controller"},
        // Scalar settings are examined in their fixed order, not in key order.
        {"mode before log-level", kBase + "log-level: [x]\nmode: [y]\n", "invalid TUN mode"},
        {"log-level before ipv6", kBase + "ipv6: [x]\nlog-level: [y]\n", "invalid TUN log-level"},
        {"ipv6 before secret", kBase + "secret: [x]\nipv6: [y]\n", "invalid TUN ipv6"},
        // Steps run in order: scalar settings before ports before loopback before sections.
        {"scalar before port", kBase + "port: 80\nsecret: [x]\n", "invalid TUN secret"},
        {"port before loopback", kBase + "allow-lan: true\nport: 80\n",
         "TUN proxy ports must be unprivileged"},
        {"loopback before tun", "tun: 1\ndns: {enable: true}\nallow-lan: true\n",
         "TUN proxies must listen on loopback only"},
        {"allow-lan false", kBase + "allow-lan: false\n", ""},
        {"allow-lan true", kBase + "allow-lan: true\n", "TUN proxies must listen on loopback only"},
        {"allow-lan string", kBase + "allow-lan: 'false'\n", "TUN proxies must listen on loopback only"},
        {"allow-lan null", kBase + "allow-lan:\n", "TUN proxies must listen on loopback only"},
        {"bind loopback", kBase + "bind-address: 127.0.0.1\n", ""},
        {"bind wildcard", kBase + "bind-address: '*'\n", "TUN proxies must listen on loopback only"},
        {"bind any", kBase + "bind-address: 0.0.0.0\n", "TUN proxies must listen on loopback only"},
        {"bind v6 loopback", kBase + "bind-address: '::1'\n",
         "TUN proxies must listen on loopback only"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

// A list read as strings is read whole first: a non-string anywhere in it outranks a broken
// string before it. The whole-list read is per list, so an earlier list's broken string
// still wins over a later list's non-string.
TEST(PrepareConfigs, ReadsAStringListWholeBeforeJudgingItsStrings) {
    const std::string provider = "rule-providers: {p: {type: inline, behavior: domain, payload: ";
    const Case cases[] = {
        {"route exclusions", "tun: {enable: true, auto-route: true, route-exclude-address: "
                             "[10.0.0.0, 5]}\ndns: {enable: true}\n",
         "expected TUN string"},
        {"route exclusion list", "tun: {enable: true, auto-route: true, route-exclude-address: "
                                 "[host/8, 10.0.0.0/33, [x]]}\ndns: {enable: true}\n",
         "expected TUN string"},
        {"payload", kBase + provider + "['a..b', 1]}}\n", "expected TUN string"},
        {"payload null element", kBase + provider + "['*.a', ~]}}\n", "expected TUN string"},
        {"earlier provider first",
         kBase + "rule-providers:\n  a: {type: inline, behavior: domain, payload: ['a..b']}\n"
                 "  b: {type: inline, behavior: domain, payload: [1]}\n",
         "invalid inline domain provider entry"},
        {"rules", kBase + "rules: ['GEOIP,CN,DIRECT', 1]\n", "expected TUN string"},
        {"rule set", kBase + "rules: ['RULE-SET,nope,DIRECT', 1]\n", "expected TUN string"},
        {"rule object", kBase + "rules: ['MATCH,x', 'GEOIP,CN,DIRECT', {a: 1}]\n",
         "expected TUN string"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

// Editors on some systems start a UTF-8 file with a byte-order mark; one is dropped before
// reading, and the size limit still counts it.
TEST(PrepareConfigs, AcceptsALeadingUtf8ByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string block =
        "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\nrules:\n  - MATCH,x\n";
    const auto with_bom = tun_service_shared::prepare_configs(bom + block, intake_test::kSocket);
    const auto without = tun_service_shared::prepare_configs(block, intake_test::kSocket);
    ASSERT_TRUE(with_bom.has_value()) << with_bom.error().message;
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(*with_bom, *without);
    EXPECT_EQ(outcome(bom + kBase), "");

    const Case cases[] = {
        {"only one mark", bom + bom + block, "invalid TUN YAML config"},
        {"mark alone", bom, "invalid TUN root config"},
        {"UTF-16 mark", "\xFF\xFE" + block, "invalid TUN YAML config"},
        {"mark counts toward the limit",
         bom + kBase + "# " + std::string(tun_service_shared::kMaxConfigSize - kBase.size() - 5, 'x') + "\n",
         "TUN config too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(PrepareConfigs, ListenerPorts) {
    struct PortCase {
        const char* value;
        bool accepted;
    } cases[] = {
        {"0", true},      {"1024", true},  {"7890", true},     {"65535", true},
        {"1023", false},  {"1", false},    {"65536", false},   {"-1", false},
        {"7890.0", false}, {"'7890'", false}, {"~", false},    {"0x1EE2", true},
    };
    for (const char* key : {"port", "socks-port", "mixed-port"}) {
        for (const auto& c : cases) {
            const std::string text = kBase + key + ": " + c.value + "\n";
            EXPECT_EQ(outcome(text), c.accepted ? "" : "TUN proxy ports must be unprivileged")
                << key << ": " << c.value;
        }
    }
    // "port" is examined before "socks-port" and "mixed-port", though it sorts last.
    EXPECT_EQ(outcome(kBase + "mixed-port: 1\nport: 2\n"), "TUN proxy ports must be unprivileged");
}

TEST(PrepareConfigs, RewritesOnlyTheSettingsTheServiceOwns) {
    const std::string text = kBase +
                             "mode: Rule\nlog-level: silent\nipv6: 1\nport: 7890\n"
                             "external-controller: 0.0.0.0:9090\nsecret: hunter2\n"
                             "allow-lan: false\n";
    const auto result = tun_service_shared::prepare_configs(text, intake_test::kSocket);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result,
              R"({"allow-lan":false,"bind-address":"127.0.0.1","dns":{"enable":true},)"
              R"("external-controller-unix":"/run/test/controller.sock","ipv6":1,)"
              R"("log-level":"silent","mode":"Rule","port":7890,)"
              R"("profile":{"store-fake-ip":false,"store-selected":false},)"
              R"("tun":{"auto-route":true,"enable":true}})");

    // Missing settings are added the same way.
    const json minimal = accepted(kBase);
    EXPECT_EQ(minimal["allow-lan"], false);
    EXPECT_EQ(minimal["bind-address"], "127.0.0.1");
    EXPECT_FALSE(minimal.contains("external-controller"));
    EXPECT_FALSE(minimal.contains("secret"));
}

TEST(PrepareConfigs, KeepsEveryAcceptedValueAsParsed) {
    const std::string text =
        "tun:\n  enable: true\n  auto-route: true\n  stack: gvisor\n  mtu: 1500\n"
        "  strict-route: ~\n  dns-hijack: ['any:53']\n  route-exclude-address: [10.0.0.1/8]\n"
        "dns:\n  enable: true\n  fake-ip-range: 198.18.0.1/16\n  ipv6: -3\n  prefer-h3: 2.5\n"
        "  nameserver: [\"tls://1.1.1.1\", \"quote\\\"back\\\\slash\\u0001\\u00e9\"]\n"
        "  enhanced-mode: fake-ip\n"
        "mode: \"\"\nlog-level: 18446744073709551615\n"
        "rules: [MATCH, 'DOMAIN,\xe4\xbe\x8b\xe5\xad\x90.com,DIRECT']\n";
    const auto result = tun_service_shared::prepare_configs(text, intake_test::kSocket);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result,
              R"({"allow-lan":false,"bind-address":"127.0.0.1",)"
              R"("dns":{"enable":true,"enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16",)"
              R"("ipv6":-3,"nameserver":["tls://1.1.1.1","quote\"back\\slash\u0001)"
              "\xc3\xa9"
              R"("],"prefer-h3":2.5},)"
              R"("external-controller-unix":"/run/test/controller.sock",)"
              R"("log-level":18446744073709551615,"mode":"",)"
              R"("profile":{"store-fake-ip":false,"store-selected":false},)"
              R"("rules":["MATCH","DOMAIN,)"
              "\xe4\xbe\x8b\xe5\xad\x90"
              R"(.com,DIRECT"],)"
              R"("tun":{"auto-route":true,"dns-hijack":["any:53"],"enable":true,"mtu":1500,)"
              R"("route-exclude-address":["10.0.0.1/8"],"stack":"gvisor","strict-route":null}})");
}

TEST(PrepareConfigs, RefusesHostileTextsQuickly) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t limit = tun_service_shared::kMaxConfigSize;

    // Exactly the limit is parsed; one byte more is refused before parsing.
    std::string at_limit = kBase + "mode: rule\n";
    at_limit += "# " + std::string(limit - at_limit.size() - 3, 'x') + "\n";
    ASSERT_EQ(at_limit.size(), limit);
    EXPECT_EQ(outcome(at_limit), "");
    EXPECT_EQ(outcome(at_limit + "\n"), "TUN config too large");
    EXPECT_EQ(outcome(std::string(limit + 1, '[')), "TUN config too large");

    std::string junk(1 << 16, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) {
        junk[i] = static_cast<char>((i * 7919 + 13) % 256);
    }
    EXPECT_EQ(outcome(junk), "invalid TUN YAML config");
    EXPECT_EQ(outcome(kBase + "mode: \xc0\xaf\n"), "invalid TUN YAML config");
    EXPECT_EQ(outcome(std::string(limit, '[')), "invalid TUN YAML config");
    EXPECT_EQ(outcome(std::string(limit / 2, '-') + " a"), "invalid TUN root config");
    // Merges that run past the alias bound late in a large text: the half-built tree, with
    // every merged copy, is dropped on the way out.
    std::string merges = "base: &b {type: trojan, port: 443, note: " + std::string(200, 'x') +
                         "}\nlist:\n";
    while (merges.size() < limit / 8) {
        merges += "  - {<<: *b, name: p" + std::to_string(merges.size()) + "}\n";
    }
    EXPECT_EQ(outcome(merges), "invalid TUN YAML config");

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
