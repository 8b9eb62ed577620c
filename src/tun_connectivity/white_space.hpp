// Trimming of Unicode white space in the check tools' output (decoded with
// common::decode_utf8_lossy first). A pure function; it never fails.
#pragma once

#include <string>
#include <string_view>

namespace tun_connectivity {

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tun_connectivity
