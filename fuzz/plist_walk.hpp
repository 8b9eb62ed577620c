// walk_plist: the model's whole read surface over one parsed property list, as the DNS
// management reads what it is handed: type tests, dictionary enumeration and lookup, array
// access, string bytes, equality and binary encoding, each checked against the others.
//
// Properties: every enumerated key looks up to a value equal to the one enumerated; every
// value equals itself and a deep copy of itself, both ways; the binary encoding parses back to
// an equal value, both ways.
#pragma once

#include <cstddef>
#include <string_view>

#include "fuzz_check.hpp"
#include "tun_dns/platform/plist.hpp"
#include "tun_dns/plist_codec.hpp"

namespace fuzz {

// Deeper values are walked as a whole by equality and encoding, not node by node, so that a
// deeply nested input does not make the walk quadratic.
inline constexpr std::size_t kWalkDepth = 16;

inline void check_equal_both_ways(tun_dns::PlistRef a, tun_dns::PlistRef b, const char* property) {
    FUZZ_CHECK(tun_dns::plist_equal(a, b), property);
    FUZZ_CHECK(tun_dns::plist_equal(b, a), property);
}

inline void walk_nodes(tun_dns::PlistRef value, std::size_t depth) {
    if (depth > kWalkDepth) return;
    check_equal_both_ways(value, value, "a property-list value differs from itself");
    if (tun_dns::plist_is_dictionary(value)) {
        for (const auto& entry : tun_dns::plist_dictionary_entries(value)) {
            const tun_dns::PlistRef found = tun_dns::plist_dictionary_get(value, entry.key);
            FUZZ_CHECK(found != nullptr, "an enumerated key is not found");
            check_equal_both_ways(found, entry.value, "an enumerated key finds another value");
            walk_nodes(entry.value, depth + 1);
        }
    } else if (tun_dns::plist_is_array(value)) {
        const std::size_t count = tun_dns::plist_array_count(value);
        for (std::size_t i = 0; i < count; ++i) {
            const tun_dns::PlistRef element = tun_dns::plist_array_at(value, i);
            FUZZ_CHECK(element != nullptr, "an array element within the count is missing");
            walk_nodes(element, depth + 1);
        }
    } else if (tun_dns::plist_is_string(value)) {
        FUZZ_CHECK(tun_dns::plist_string_bytes(value).has_value(), "a string has no bytes");
    }
}

inline void walk_plist(tun_dns::PlistRef value) {
    walk_nodes(value, 0);
    const tun_dns::Owned copy = tun_dns::plist_copy_of(value);
    check_equal_both_ways(value, copy.get(), "a deep copy differs from its original");
    const auto encoded = tun_dns::plist_bytes(value);
    if (!encoded) return;
    const auto decoded = tun_dns::plist_from_bytes(*encoded);
    FUZZ_CHECK(decoded.has_value(), "the binary encoding of a value does not parse");
    check_equal_both_ways(value, decoded->get(), "the binary encoding parses to another value");
}

}  // namespace fuzz
