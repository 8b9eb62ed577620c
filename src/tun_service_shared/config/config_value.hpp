// The configuration value the intake parses into, checks and writes out: a JSON value
// (nlohmann::basic_json, objects keeping their keys in byte order) whose strings, containers
// and nodes are allocated through ArenaAllocator, so one call's tree can live in one arena.
//
// Only the intake uses this type; what leaves it is JSON text, or nlohmann::json for callers
// that want the parsed value itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tun_service_shared/config/config_arena.hpp"

namespace tun_service_shared {

using ConfigString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

using ConfigValue = nlohmann::basic_json<std::map, std::vector, ConfigString, bool, std::int64_t,
                                         std::uint64_t, double, ArenaAllocator>;

// The text of a string value; the value must be a string.
inline std::string_view string_view_of(const ConfigValue& value) {
    return value.get_ref<const ConfigString&>();
}

}  // namespace tun_service_shared
