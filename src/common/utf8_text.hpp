// UTF-8 checks and lossy decoding for bytes that come from outside: the proxy core's log and
// controller answers, the output of the system tools, the texts put into replies and property
// lists. Pure functions over byte strings; they never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// True when `bytes` is the beginning of one multi-byte character whose remaining bytes are
// missing (for example the first two bytes of a three-byte character).
bool is_truncated_utf8_sequence(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace common
