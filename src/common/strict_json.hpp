// The one reader for JSON text that comes from outside the service: client requests, the
// proxy core's controller answers and the DNS recovery record.
//
// It takes exactly one document with only JSON white space (space, tab, line feed, carriage
// return) around it. A NUL byte is refused wherever it stands (inside a string U+0000 can
// only be written as \u0000), and so is a byte-order mark outside a string (inside one it is
// just the character U+FEFF). Nesting is bounded by kMaxJsonDepth, and a key that
// appears twice in one object is reported rather than silently dropped: the first value is
// kept whole, the later one is read and checked but never built (nor merged into the first).
// It never throws and keeps no state between calls. strict_json_dom.hpp reads the same
// into another basic_json type.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/strict_json_dom.hpp"

namespace common {

using StrictJsonDocument = BasicStrictJsonDocument<nlohmann::json>;

// Nothing when the text is not exactly one JSON document as described above.
std::optional<StrictJsonDocument> parse_strict_json(std::string_view text);

// What parse_strict_json_object does with one top-level member, chosen by its key.
enum class MemberUse {
    keep,    // built into the document's value (the first value when the key repeats)
    skip,    // read and checked, never built
    refuse,  // the whole text is refused at once
};
using MemberFilter = std::function<MemberUse(std::string_view key)>;

// The whole text is checked exactly as parse_strict_json checks it (and its root must be an
// object), but memory follows what is kept, not what is read: `value` holds only the kept
// members, and the repeated-key sets speak only of kept members. A skipped member is never
// built and its keys are not remembered, so its repeated keys go unseen. A kept member whose
// value holds more than `kept_container_limit` arrays and objects (itself included) refuses
// the text, for callers that know how few containers any member they accept can have.
std::optional<StrictJsonDocument> parse_strict_json_object(
    std::string_view text, const MemberFilter& use,
    std::size_t kept_container_limit = std::numeric_limits<std::size_t>::max());

// The value of the first top-level member named `key` when the text starts as an object and
// that value is a string. Reads no further than that member and builds nothing else, so it
// says nothing about the rest of the text: a caller still checks the whole with one of the
// readers above.
std::optional<std::string> first_member_string(std::string_view text, std::string_view key);

}  // namespace common
