// The test helpers themselves: a long comparison reports where the texts part, not the texts,
// and a watchdog ends a test that blocks.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/same_text.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SameText, ReportsSizesAndTheFirstDifferenceOnly) {
    std::string expected;
    for (int i = 0; expected.size() < 1024 * 1024; ++i) expected += "line " + std::to_string(i) + "\n";
    std::string actual = expected;
    actual[500000] = '\0';
    actual += "more";

    EXPECT_TRUE(test_support::same_text("a", "b", expected, expected));
    const auto result = test_support::same_text("actual", "expected", actual, expected);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("sizes: " + std::to_string(actual.size()) + " and " + std::to_string(expected.size())),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("first difference at byte 500000"), std::string::npos) << message;
    EXPECT_NE(message.find("\\x00"), std::string::npos) << message;
    EXPECT_LT(message.size(), 1000u);

    // A text that is the other's start differs where the shorter one ends.
    const auto prefix = test_support::same_text("a", "b", "abc", "abcdef");
    ASSERT_FALSE(prefix);
    EXPECT_NE(std::string(prefix.message()).find("first difference at byte 3"), std::string::npos);
}

TEST(WatchdogDeathTest, EndsATestThatBlocksAndLeavesOneThatFinishes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        const test_support::Watchdog in_time(2s, "work that finishes");
    }
    EXPECT_EXIT(
        {
            const test_support::Watchdog watchdog(100ms, "a read that never returns");
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "watchdog: .*a read that never returns still blocked after 100 ms");
}

}  // namespace
