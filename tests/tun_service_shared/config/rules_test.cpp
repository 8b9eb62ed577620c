#include "tun_service_shared/config/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "intake_cases.hpp"

namespace {

using intake_test::Case;
using intake_test::kBase;
using intake_test::outcome;

constexpr const char* kInlineOnly = "only inline domain rule providers are allowed";
constexpr const char* kBadEntry = "invalid inline domain provider entry";
constexpr const char* kBadRuleSet = "TUN RULE-SET must reference a declared inline domain provider";
constexpr const char* kExternal = "TUN rule requires an unsupported external data source";

std::string provider(const std::string& name, const std::string& payload) {
    return "  " + name + ": {type: inline, behavior: domain, payload: " + payload + "}\n";
}

std::string with_providers(const std::string& providers, const std::string& rules = "") {
    return kBase + "rule-providers:\n" + providers + rules;
}

TEST(RuleProviders, Rules) {
    const Case cases[] = {
        {"inline domains", with_providers(provider("ads", "[example.com, '+.example.org', _dmarc.a--b.c]")), ""},
        {"empty payload", with_providers(provider("none", "[]"), "rules: ['RULE-SET,none,REJECT']\n"), ""},
        {"empty object", kBase + "rule-providers: {}\n", ""},
        {"not an object", kBase + "rule-providers: [a]\n", "invalid TUN rule providers"},
        {"null", kBase + "rule-providers:\n", "invalid TUN rule providers"},
        {"name with a dot", with_providers(provider("'a.b'", "[]")), "invalid TUN rule provider name"},
        {"name with a space", with_providers(provider("'a b'", "[]")), "invalid TUN rule provider name"},
        {"empty name", with_providers(provider("''", "[]")), "invalid TUN rule provider name"},
        {"name with !", with_providers(provider("'!ads_-1'", "[]")), ""},
        {"provider not an object", with_providers("  ads: [a]\n"), "invalid TUN rule provider config"},
        {"unknown key", with_providers("  ads: {type: inline, behavior: domain, payload: [], url: x, interval: 1}\n"),
         "unsupported TUN rule provider option: interval"},
        {"http provider", with_providers("  ads: {type: http, behavior: domain, payload: []}\n"), kInlineOnly},
        {"no type", with_providers("  ads: {behavior: domain, payload: []}\n"), kInlineOnly},
        {"classical", with_providers("  ads: {type: inline, behavior: classical, payload: []}\n"), kInlineOnly},
        {"no payload", with_providers("  ads: {type: inline, behavior: domain}\n"), "expected TUN string list"},
        {"payload text", with_providers(provider("ads", "example.com")), "expected TUN string list"},
        {"payload number", with_providers(provider("ads", "[1]")), "expected TUN string"},
        // The first broken provider in byte order of the names is reported.
        {"provider order", with_providers(provider("zz", "['a..b']") + provider("aa", "[1]")),
         "expected TUN string"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(RuleProviders, DomainEntries) {
    struct Entry {
        const char* text;
        bool allowed;
    } cases[] = {
        {"example.com", true},  {"+.example.com", true}, {"_srv.a--b.com", true},
        {"localhost", true},    {"xn--fsq.com", true},   {"+.", false},
        {"", false},            {"example.com.", false}, {".example.com", false},
        {"a..b", false},        {"*.example.com", false}, {"a b.com", false},
        {"+.+.a", false},       {"ex\xc3\xa4mple.com", false}, {"a/b", false},
    };
    for (const auto& c : cases) {
        const std::string text = with_providers(provider("p", std::string("['") + c.text + "']"));
        EXPECT_EQ(outcome(text), c.allowed ? "" : kBadEntry) << c.text;
    }
}

TEST(Rules, Types) {
    struct RuleCase {
        const char* rule;
        const char* message;
    } cases[] = {
        {"DOMAIN,example.com,DIRECT", ""},
        {"DOMAIN-SUFFIX,example.com,proxy", ""},
        {"DOMAIN-KEYWORD,ads,REJECT", ""},
        {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", ""},
        {"IP-CIDR6,fd00::/8,DIRECT", ""},
        {"SRC-IP-CIDR,192.168.0.0/16,DIRECT", ""},
        {"DST-PORT,443,proxy", ""},
        {"SRC-PORT,7777,DIRECT", ""},
        {"NETWORK,udp,REJECT", ""},
        {"MATCH,proxy", ""},
        {"MATCH", ""},
        {"DOMAIN", ""},  // only the type is examined
        {"AND,((DST-PORT,443),(NETWORK,UDP)),REJECT", ""},
        {"AND,((DST-PORT,443), (NETWORK,UDP)),REJECT", kExternal},
        {"AND,((DST-PORT,443),(NETWORK,UDP)),REJECT ", kExternal},
        {"OR,((DST-PORT,443),(NETWORK,UDP)),REJECT", kExternal},
        {"GEOIP,CN,DIRECT", kExternal},
        {"GEOSITE,cn,DIRECT", kExternal},
        {"PROCESS-NAME,curl,DIRECT", kExternal},
        {"match,proxy", kExternal},
        {"", kExternal},
        {" DOMAIN,a,b", kExternal},
        {"RULE-SET", kExternal},
        {"RULE-SET,ads,REJECT", ""},
        {"RULE-SET,ads,REJECT,no-resolve", kBadRuleSet},
        {"RULE-SET,ads,", kBadRuleSet},
        {"RULE-SET,ads", kBadRuleSet},
        {"RULE-SET,", kBadRuleSet},
        {"RULE-SET,other,REJECT", kBadRuleSet},
        {"RULE-SET,Ads,REJECT", kBadRuleSet},
    };
    for (const auto& c : cases) {
        const std::string text = with_providers(provider("ads", "[a.com]"), std::string("rules: ['") + c.rule + "']\n");
        EXPECT_EQ(outcome(text), c.message) << c.rule;
    }
}

TEST(Rules, ListShapeAndOrder) {
    const Case cases[] = {
        {"no providers declared", kBase + "rules: ['RULE-SET,ads,REJECT']\n", kBadRuleSet},
        {"not a list", kBase + "rules: MATCH\n", "expected TUN string list"},
        {"null", kBase + "rules:\n", "expected TUN string list"},
        {"number", kBase + "rules: [MATCH, 1]\n", "expected TUN string"},
        {"empty", kBase + "rules: []\n", ""},
        // List order decides which broken rule is named.
        {"list order", kBase + "rules: ['GEOIP,CN,DIRECT', 'RULE-SET,x,y']\n", kExternal},
        // A provider that failed never counts as declared: its error comes first anyway.
        {"providers first", with_providers(provider("ads", "['*.a']"), "rules: ['GEOIP,CN,DIRECT']\n"),
         kBadEntry},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

}  // namespace
