#include "support/same_text.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace test_support {

namespace {

// Bytes shown on each side of the first difference.
constexpr std::size_t kContext = 32;

// The bytes around `at`, printable ASCII as it is and everything else escaped, so a NUL, a
// line break or a broken UTF-8 sequence shows as what it is.
std::string window(std::string_view text, std::size_t at) {
    const std::size_t from = at > kContext ? at - kContext : 0;
    const std::size_t to = std::min(text.size(), at + kContext);
    std::string shown = from > 0 ? "..." : "";
    shown += '"';
    for (std::size_t i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' || byte == '"') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            shown += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    shown += '"';
    if (to < text.size()) shown += "...";
    return shown;
}

}  // namespace

::testing::AssertionResult same_text(const char* actual_expression, const char* expected_expression,
                                     std::string_view actual, std::string_view expected) {
    const auto [actual_end, expected_end] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (actual_end == actual.end() && expected_end == expected.end()) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(actual_end - actual.begin());
    return ::testing::AssertionFailure()
           << actual_expression << " and " << expected_expression << " differ\n"
           << "  sizes: " << actual.size() << " and " << expected.size() << " bytes\n"
           << "  first difference at byte " << at << "\n"
           << "  " << actual_expression << ": " << window(actual, at) << "\n"
           << "  " << expected_expression << ": " << window(expected, at);
}

}  // namespace test_support
