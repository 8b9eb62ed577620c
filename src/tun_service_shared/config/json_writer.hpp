// Compact JSON text of a configuration value, written the way nlohmann::json's dump() writes
// it (the same numbers, member order and escapes) but in one pass into a buffer sized up
// front, since the intake writes up to several MiB per call.
//
// The text is also read as YAML (the proxy core loads it with a YAML reader), so beyond
// dump()'s escapes, every character a YAML reader may refuse or change when it meets it raw
// is written as a \uXXXX escape: DEL, U+0080..U+009F, U+2028, U+2029, U+FEFF, U+FFFE and
// U+FFFF. Every other character above U+007F is written as UTF-8, as dump() does.
//
// Strings must be valid UTF-8; the error for one that is not is the library's own message
// for it. Floats are formatted by the library itself, so they round-trip the same way.
// The intake's own value and nlohmann::json are written alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

// A YAML reader looks for the ":" after a key at most this many characters after the key's
// start, which in the written text is its opening quote; a longer key cannot be read back.
inline constexpr std::size_t kMaxWrittenKeyCharacters = 1024;

// True when `key`, written as a string here (quotes and escapes included), spans at most
// kMaxWrittenKeyCharacters characters (Unicode code points).
bool fits_written_key(std::string_view key);

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size = 0);
common::Result<std::string> write_compact_json(const nlohmann::json& value,
                                               std::size_t expected_size = 0);

}  // namespace tun_service_shared
