#include "configd/pattern_budget.hpp"

#include <cctype>
#include <string_view>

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

// One atom, group or not, as the shape walk sees it.
struct Atom {
    std::uint64_t weight = 0;      // 0: there is none (start, "(" or "|" just passed)
    bool quantified = false;       // a repetition operator follows it already
    bool holds_unbounded = false;  // it is, or contains, "*", "+" or "x{m,}"
    bool nullable = false;         // it can match the empty string
};

struct Group {
    std::uint64_t weight = 0;
    bool holds_unbounded = false;
    bool branch_nullable = true;  // every atom since the last "|" (or the start) is nullable
    bool some_branch_nullable = false;
    Atom last;

    bool nullable() const { return some_branch_nullable || branch_nullable; }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
    return a > cap || b > cap - a ? cap + 1 : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
    return b != 0 && a > cap / b ? cap + 1 : a * b;
}

// Ends the group's current atom: its weight joins the group's.
void settle(Group& group, std::uint64_t cap) {
    group.weight = saturating_add(group.weight, group.last.weight, cap);
    group.holds_unbounded = group.holds_unbounded || group.last.holds_unbounded;
    if (group.last.weight != 0) group.branch_nullable = group.branch_nullable && group.last.nullable;
    group.last = Atom{};
}

// Applies a repetition operator to the last atom: `count` copies at most, at least `low`
// (so nullable when 0), `unbounded` for a loop.
common::Result<void> repeat(Group& group, std::uint64_t low, std::uint64_t count, bool unbounded, std::uint64_t cap) {
    Atom& atom = group.last;
    if (atom.weight == 0) return {};  // a leading operator is a literal or a compile error, either way cheap
    if (atom.quantified) return common::fail("stacked repetitions are not supported");
    if (unbounded && atom.holds_unbounded) return common::fail("nested unbounded repetitions are not supported");
    if (count > 1) {
        // Copies of an atom that can match nothing cost about the square of their number to
        // compile ("(a|){1,64}" 13 ms, "(a|){1,1024}" far over 20 s); others grow linearly.
        const std::uint64_t factor = atom.nullable ? saturating_multiply(count, count, cap) : count;
        atom.weight = saturating_multiply(atom.weight, factor, cap);
    }
    atom.quantified = true;
    atom.holds_unbounded = atom.holds_unbounded || unbounded;
    atom.nullable = atom.nullable || low == 0;
    return {};
}

}  // namespace

common::Result<std::uint64_t> pattern_weight(const std::string& pattern, std::uint64_t cap) {
    std::vector<Group> open(1);
    auto atom = [&](std::uint64_t weight) {
        settle(open.back(), cap);
        open.back().last.weight = weight;
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            // A trailing one would escape the ")" of the daemon's anchoring group.
            if (i + 1 == pattern.size()) return common::fail("a pattern must not end in a backslash");
            if (std::string_view("bB<>`'").find(pattern[i + 1]) != std::string_view::npos) {
                return common::fail("word and buffer anchors are not supported");
            }
            atom(1);
            i += 2;
        } else if (c == '[') {
            atom(1);
            i = past_bracket(pattern, i);
        } else if (c == '(') {
            settle(open.back(), cap);
            open.emplace_back();
            ++i;
        } else if (c == ')') {
            // The daemon wraps each pattern in a group of its own to anchor it; a ")" without its
            // "(" would close that group and let the rest match anywhere.
            if (open.size() == 1) return common::fail("unbalanced parentheses");
            settle(open.back(), cap);
            const Group closed = open.back();
            open.pop_back();
            atom(saturating_add(closed.weight, 1, cap));
            open.back().last.holds_unbounded = closed.holds_unbounded;
            open.back().last.nullable = closed.nullable();
            ++i;
        } else if (c == '|') {
            settle(open.back(), cap);
            open.back().some_branch_nullable = open.back().some_branch_nullable || open.back().branch_nullable;
            open.back().branch_nullable = true;
            ++i;
        } else if (c == '^' || c == '$') {
            // Every pattern is matched against the whole key, so an anchor only belongs at an end;
            // repeated, glibc's compile time grows steeply with them.
            if ((c == '^' && i != 0) || (c == '$' && i + 1 != pattern.size())) {
                return common::fail("anchors are only allowed at the ends");
            }
            ++i;
        } else if (c == '*' || c == '+' || c == '?') {
            if (auto done = repeat(open.back(), c == '+' ? 1 : 0, 1, c != '?', cap); !done) {
                return common::fail(done.error());
            }
            ++i;
        } else if (c == '{' && i + 1 < pattern.size() && (is_digit(pattern[i + 1]) || pattern[i + 1] == ',')) {
            ++i;
            const auto low = read_number(pattern, i, cap);
            std::uint64_t count = low;
            bool unbounded = false;
            if (i < pattern.size() && pattern[i] == ',') {
                ++i;
                if (i < pattern.size() && is_digit(pattern[i])) {
                    count = read_number(pattern, i, cap);
                } else {
                    unbounded = true;
                }
            }
            while (i < pattern.size() && pattern[i] != '}') ++i;
            if (i < pattern.size()) ++i;
            if (auto done = repeat(open.back(), low, count, unbounded, cap); !done) return common::fail(done.error());
        } else {
            atom(1);
            ++i;
        }
    }
    if (open.size() != 1) return common::fail("unbalanced parentheses");
    settle(open.back(), cap);
    return open.back().weight;
}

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
        const auto weight = pattern_weight(pattern, budget.max_weight);
        if (!weight) return common::fail(weight.error());
        if (*weight > budget.max_weight) return common::fail("pattern repeats too much");
    }
    return {};
}

}  // namespace sandbox
