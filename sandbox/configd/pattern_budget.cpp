#include "configd/pattern_budget.hpp"

#include <cctype>

namespace sandbox {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads the decimal number at `at`, saturating at `cap` + 1; moves `at` past it.
std::uint64_t read_number(const std::string& text, std::size_t& at, std::uint64_t cap) {
    std::uint64_t number = 0;
    while (at < text.size() && is_digit(text[at])) {
        number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (number > cap) number = cap + 1;
        ++at;
    }
    return number;
}

// The index just past the bracket expression that opens at `at` (a "]" first, after an
// optional "^", is a member; "[:class:]", "[.x.]" and "[=x=]" hold their own brackets).
std::size_t past_bracket(const std::string& text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '^') ++i;
    if (i < text.size() && text[i] == ']') ++i;
    while (i < text.size() && text[i] != ']') {
        if (text[i] == '[' && i + 1 < text.size() &&
            (text[i + 1] == ':' || text[i + 1] == '.' || text[i + 1] == '=')) {
            const char kind = text[i + 1];
            const auto close = text.find(std::string{kind, ']'}, i + 2);
            if (close == std::string::npos) return text.size();
            i = close + 2;
        } else {
            ++i;
        }
    }
    return i < text.size() ? i + 1 : text.size();
}

bool has_back_reference(const std::string& pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '[') {
            i = past_bracket(pattern, i) - 1;
        } else if (pattern[i] == '\\') {
            if (is_digit(pattern[i + 1])) return true;
            ++i;
        }
    }
    return false;
}

}  // namespace

std::uint64_t repetition_product(const std::string& pattern, std::uint64_t cap) {
    std::uint64_t product = 1;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '[') {
            i = past_bracket(pattern, i);
        } else if (c == '{' && i + 1 < pattern.size() && (is_digit(pattern[i + 1]) || pattern[i + 1] == ',')) {
            // glibc also reads "x{,n}" as "x{0,n}".
            ++i;
            const auto low = read_number(pattern, i, cap);
            std::uint64_t count = low;
            if (i < pattern.size() && pattern[i] == ',') {
                ++i;
                if (i < pattern.size() && is_digit(pattern[i])) count = read_number(pattern, i, cap);
            }
            if (count > 1) product = product > cap / count ? cap + 1 : product * count;
            if (product > cap) return product;
        } else {
            ++i;
        }
    }
    return product;
}

common::Result<void> check_pattern_budget(const std::vector<std::string>& patterns, const PatternBudget& budget) {
    if (patterns.size() > budget.max_patterns) return common::fail("too many patterns");
    for (const auto& pattern : patterns) {
        if (pattern.size() > budget.max_length) return common::fail("pattern too long");
        if (has_back_reference(pattern)) return common::fail("back-references are not supported");
        if (repetition_product(pattern, budget.max_repetition) > budget.max_repetition) {
            return common::fail("pattern repeats too much");
        }
    }
    return {};
}

}  // namespace sandbox
