// UTF-8 helpers for reading the check tools' output: validation, lossy decoding (each
// invalid sequence becomes one U+FFFD, as the Unicode "maximal subpart" practice says) and
// trimming of Unicode white space. Pure functions; they never fail.
#pragma once

#include <string>
#include <string_view>

namespace tun_connectivity {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 text: the bytes with every ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tun_connectivity
