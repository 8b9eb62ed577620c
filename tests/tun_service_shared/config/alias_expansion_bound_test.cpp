// The bound on what aliases copy, at exactly kMaxAliasExpansion units and one past it. An
// anchored scalar of n bytes costs 1 + n when it is remembered and again at each alias.
#include <string>

#include <gtest/gtest.h>

#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::kMaxAliasExpansion;

// Two anchored scalars and their aliases: `a` bytes aliased `a_uses` times, `b` bytes aliased
// `b_uses` times (quoted, so it may be empty).
std::string anchors_and_aliases(std::size_t a, std::size_t a_uses, std::size_t b, std::size_t b_uses) {
    std::string text = "a: &a " + std::string(a, 'x') + "\nb: &b \"" + std::string(b, 'y') + "\"\nl: [";
    for (std::size_t i = 0; i < a_uses; ++i) text += "*a, ";
    for (std::size_t i = 0; i < b_uses; ++i) text += "*b, ";
    return text + "end]\n";
}

std::size_t units(std::size_t a, std::size_t a_uses, std::size_t b, std::size_t b_uses) {
    return (a_uses + 1) * (1 + a) + (b_uses + 1) * (1 + b);
}

TEST(AliasExpansionBound, ExactlyTheLimitIsAcceptedAndOneUnitMoreRefused) {
    // Two uses of `b` make the total even, one use odd, so both sides are met exactly.
    const std::size_t at_limit_a = (kMaxAliasExpansion - 3 * 2) / 2 - 1;
    ASSERT_EQ(units(at_limit_a, 1, 1, 2), kMaxAliasExpansion);
    const std::size_t over_a = (kMaxAliasExpansion + 1 - 3) / 2 - 1;
    ASSERT_EQ(units(over_a, 1, 0, 2), kMaxAliasExpansion + 1);

    const auto accepted = tun_service_shared::load_yaml(anchors_and_aliases(at_limit_a, 1, 1, 2));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ((*accepted)["l"][0].get_ref<const std::string&>().size(), at_limit_a);
    EXPECT_EQ((*accepted)["l"][2], "y");

    const auto refused = tun_service_shared::load_yaml(anchors_and_aliases(over_a, 1, 0, 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, tun_service_shared::kInvalidYamlMessage);
}

}  // namespace
