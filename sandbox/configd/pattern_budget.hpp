// Bounds on the regular expressions a client hands the simulated configuration daemon in a
// copy_multiple request, checked before anything is compiled.
//
// regcomp writes out every counted repetition ("x{m,n}") as that many copies of its atom, and
// its time grows with the square of the result: the 12 bytes "a{1,32767}" take seconds and
// gigabytes. So the budget bounds the pattern count, each pattern's length, the product of all
// repetition counts in a pattern (nested counts multiply), and its weight: about its size once
// every count is written out (pattern_weight). Some shapes cost far more than their size, and no
// key pattern needs them, so they are refused for everyone: back-references (exponential
// matching), a loop around a loop ("(a*)*"), two repetition operators on one atom ("a*{9}"),
// GNU's word and buffer anchors ("\b", "\<", "\`"...), "^" or "$" anywhere but at the pattern's
// ends (the daemon anchors every pattern anyway), and parentheses that do not pair up or a
// trailing backslash (either would undo the daemon's own anchoring group, "^(" pattern ")$").
//
// Any local user may read the store, within kAnyPeerPatternBudget; a root peer gets the larger
// kRootPatternBudget, which still compiles in milliseconds. Pure: no regex is compiled here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/client_error.hpp"

namespace sandbox {

struct PatternBudget {
    std::size_t max_patterns;
    std::size_t max_length;
    std::uint64_t max_repetition;
    std::uint64_t max_weight;
};

inline constexpr PatternBudget kAnyPeerPatternBudget{16, 256, 16, 1024};
inline constexpr PatternBudget kRootPatternBudget{64, 1024, 1024, 4096};

// The product of the repetition counts in one POSIX extended pattern: for "x{m,n}" the count is
// n (also when written "x{,n}"), for "x{m,}" it is m (the rest is a loop, which costs nothing
// extra). Braces inside a
// bracket expression or after a backslash are literal. Stops growing once above `cap`.
std::uint64_t repetition_product(const std::string& pattern, std::uint64_t cap);

// A pattern's weight: one per atom (a character, bracket expression or escape) and per group,
// each multiplied by the counts that repeat it ("x{m,n}" by n, "x{m,}" by m, and by the square of
// that when the atom can match the empty string, as "(a|)" or "x*" can); stops growing once above
// `cap`. Fails, naming it, on one of the refused shapes above.
common::Result<std::uint64_t> pattern_weight(const std::string& pattern, std::uint64_t cap);

// Fails with the reason ("too many patterns", "pattern too long", "pattern repeats too much",
// "back-references are not supported", or a refused shape) when the patterns do not fit.
common::Result<void> check_pattern_budget(const std::vector<std::string>& patterns, const PatternBudget& budget);

}  // namespace sandbox
