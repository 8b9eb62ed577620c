// Comparing texts that may be megabytes long. googletest's EXPECT_EQ prints both strings
// whole and, when they span several lines, a line diff whose cost grows with the product of
// their line counts: on two different 1 MiB texts that runs the machine out of memory. These
// report only the two sizes, the offset of the first differing byte and a short, escaped
// window of each text around it.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

// A predicate-formatter for EXPECT_PRED_FORMAT2 (the macros below spell it out).
::testing::AssertionResult same_text(const char* actual_expression, const char* expected_expression,
                                     std::string_view actual, std::string_view expected);

}  // namespace test_support

#define EXPECT_SAME_TEXT(actual, expected) EXPECT_PRED_FORMAT2(::test_support::same_text, actual, expected)
#define ASSERT_SAME_TEXT(actual, expected) ASSERT_PRED_FORMAT2(::test_support::same_text, actual, expected)
