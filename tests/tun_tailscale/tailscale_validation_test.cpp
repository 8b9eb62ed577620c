// validate_tailscale: the suffix and name rules and their length limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tun_tailscale/tailscale_validation.hpp"

namespace tun_tailscale {
namespace {

// A valid-looking suffix of exactly `length` bytes: labels of 50 bytes, then the rest.
std::string suffix_of_length(std::size_t length) {
    const std::size_t prefix_length = length - std::string_view(".ts.net").size();
    std::string prefix;
    while (prefix.size() + 51 < prefix_length) prefix += std::string(50, 'a') + ".";
    prefix += std::string(prefix_length - prefix.size(), 'b');
    return prefix + ".ts.net";
}

TEST(ValidateTailscale, AcceptsAndRefusesSuffixes) {
    const struct {
        std::string suffix;
        bool valid;
    } cases[] = {
        {"tail1234.ts.net", true},
        {"a.b-c.ts.net", true},
        {std::string(63, 'x') + ".ts.net", true},
        {suffix_of_length(253), true},
        {suffix_of_length(8), true},
        {suffix_of_length(254), false},
        {".ts.net", false},
        {"ts.net", false},
        {"Tail1234.ts.net", false},
        {"tail1234.TS.NET", false},
        {"tail1234.ts.net.", false},
        {".tail1234.ts.net", false},
        {"tail..1234.ts.net", false},
        {"tail1234..ts.net", false},
        {"-tail.ts.net", false},
        {"tail-.ts.net", false},
        {"tail_1234.ts.net", false},
        {std::string(64, 'x') + ".ts.net", false},
        {"tail1234.ts.net.evil.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto result = validate_tailscale(TailscaleDns{c.suffix, {}});
        EXPECT_EQ(result.has_value(), c.valid) << c.suffix << " (" << c.suffix.size() << " bytes)";
        if (!result) {
            EXPECT_EQ(result.error().message, "Tailscale MagicDNS 信息无效，无法安全保留尾网解析");
        }
    }
}

TEST(ValidateTailscale, AcceptsAndRefusesNames) {
    const std::string suffix = suffix_of_length(200);
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"nas", true},
        {"my-pi-4", true},
        {std::string(52, 'n'), true},  // 52 + 1 + 200 = 253
        {std::string(53, 'n'), false},  // 254
        {"localhost", false},
        {"nas.home", false},
        {"Nas", false},
        {"", false},
        {"-nas", false},
        {"nas_1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_tailscale(TailscaleDns{suffix, {"ok", c.name}}).has_value(), c.valid) << c.name;
    }
    EXPECT_TRUE(validate_tailscale(TailscaleDns{"t.ts.net", {std::string(63, 'n')}}).has_value());
    EXPECT_FALSE(validate_tailscale(TailscaleDns{"t.ts.net", {std::string(64, 'n')}}).has_value());
}

TEST(ValidateTailscale, AllowsAtMost4096Names) {
    TailscaleDns tailscale{"tail1234.ts.net", std::vector<std::string>(4096, "nas")};
    EXPECT_TRUE(validate_tailscale(tailscale).has_value());
    tailscale.names.push_back("nas");
    EXPECT_FALSE(validate_tailscale(tailscale).has_value());
    EXPECT_TRUE(validate_tailscale(TailscaleDns{"tail1234.ts.net", {}}).has_value());
}

}  // namespace
}  // namespace tun_tailscale
