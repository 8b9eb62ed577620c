// The value of one YAML scalar, resolved by the YAML 1.2 core schema.
//
// An untagged plain scalar becomes null ("", "~", "null" in its three spellings), a boolean
// ("true"/"false" in their three spellings), an integer (decimal with optional sign, "0o"
// octal, "0x" hex; non-negative ones unsigned, negative ones signed 64-bit), a float, or else
// a string. Quoted and block scalars, and the non-specific tag "!", give strings. The core
// tags "!!str", "!!null", "!!bool", "!!int" and "!!float" are honoured and must fit the text.
//
// Nothing is returned for what cannot be a configuration value without changing it: an
// integer outside 64 bits, a float too large for a double, an infinite or NaN float (JSON has
// neither), any other tag. A float too small for a double is zero (with its sign), as JSON
// readers make it.
#pragma once

#include <optional>
#include <string_view>

#include "tun_service_shared/config/config_value.hpp"

namespace tun_service_shared {

std::optional<ConfigValue> resolve_scalar(std::string_view text, bool plain,
                                             std::string_view tag);

}  // namespace tun_service_shared
