// A JSON reader for control messages that sees what a generic decoder hides: it parses one
// document (only whitespace may follow), bounds the nesting depth, and records every key
// that appears twice in the same object instead of silently keeping one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tun_service_shared {

inline constexpr std::size_t kMaxJsonDepth = 64;

struct StrictJsonDocument {
    nlohmann::json value;
    // Keys repeated in the top-level object.
    std::set<std::string> repeated_top_level_keys;
    // Top-level keys whose value holds an object with a repeated key somewhere inside.
    std::set<std::string> repeated_keys_below;
};

// Nothing when the text is not exactly one JSON document within the depth bound.
std::optional<StrictJsonDocument> parse_strict_json(std::string_view text);

}  // namespace tun_service_shared
