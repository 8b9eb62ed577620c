#include "tun_connectivity/three_decimals.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tun_connectivity {
namespace {

// What the standard library writes here, where it has the floating-point to_chars.
std::string reference(double value) {
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    return std::string(text, written.ptr);
}

TEST(ThreeDecimals, WritesExactlyRoundedFixedNotation) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "0.000"},
        {-0.0, "-0.000"},
        {0.052, "0.052"},
        {3.001234, "3.001"},
        {123456789012.0, "123456789012.000"},
        {0.0625, "0.062"},    // an exact tie goes to the even digit
        {0.1875, "0.188"},
        {0.0005, "0.001"},    // the double lies just above the tie
        {1.0005, "1.000"},    // and this one just below it
        {999.9996, "1000.000"},  // the rounding carries into the units
        {0.0004999, "0.000"},
        {5e-324, "0.000"},
        {std::ldexp(1.0, 70), "1180591620717411303424.000"},
        {-1.5, "-1.500"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(three_decimals(c.value), c.expected);
    }
    EXPECT_EQ(three_decimals(std::numeric_limits<double>::max()),
              reference(std::numeric_limits<double>::max()));
}

TEST(ThreeDecimals, MatchesTheStandardLibraryEverywhere) {
    std::mt19937_64 random(20261219);
    // Timings as curl writes them (up to 12 digits and a point), then any bit pattern at all.
    for (int i = 0; i < 20000; ++i) {
        const double timing = static_cast<double>(random() % 1'000'000'000'000) /
                              std::pow(10.0, static_cast<double>(random() % 12));
        ASSERT_EQ(three_decimals(timing), reference(timing)) << timing;
        // Near a tie: a whole number of half thousandths, give or take the last bits.
        const double near_tie = std::nextafter(
            static_cast<double>(random() % 2'000'000) / 2000.0, (random() % 2) ? 1e9 : -1.0);
        ASSERT_EQ(three_decimals(near_tie), reference(near_tie)) << near_tie;
        const double any = std::bit_cast<double>(random());
        ASSERT_EQ(three_decimals(any), reference(any)) << any;
    }
}

}  // namespace
}  // namespace tun_connectivity
