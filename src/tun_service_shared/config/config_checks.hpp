// The generic checks every section of the configuration intake is built from, and small
// read helpers over the configuration value. All are pure and never change the value.
//
// Objects iterate in ascending byte order of their keys, so "the first offending key" is
// always the first in that order. A missing member reads as null.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_value.hpp"

namespace tun_service_shared {

// The member `key` of `object`, or a null value when `object` is not an object or has no
// such member.
const ConfigValue& member(const ConfigValue& object, std::string_view key);

// True when `object` is an object holding `key` (whatever its value, null included).
bool has_member(const ConfigValue& object, std::string_view key);

// The scalar test: arrays and objects are nested; null, booleans, numbers, strings are not.
inline bool is_nested(const ConfigValue& value) { return value.is_array() || value.is_object(); }

inline bool is_true(const ConfigValue& value) { return value.is_boolean() && value.get<bool>(); }
inline bool is_false(const ConfigValue& value) { return value.is_boolean() && !value.get<bool>(); }

// A string value of at least one byte.
bool is_non_empty_string(const ConfigValue& value);

// True when `value` is exactly the string `text`.
bool is_string_equal(const ConfigValue& value, std::string_view text);

// "unsupported TUN <label> option: <key>".
common::ClientError unsupported_option(std::string_view label, std::string_view key);

// "invalid TUN <label> config" unless `value` is an object; then
// "unsupported TUN <label> option: <key>" for its first key (byte order) outside `allowed`.
common::Result<void> ensure_allowed_keys(const ConfigValue& value,
                                         std::span<const std::string_view> allowed,
                                         std::string_view label);
inline common::Result<void> ensure_allowed_keys(const ConfigValue& value,
                                                std::initializer_list<std::string_view> allowed,
                                                std::string_view label) {
    return ensure_allowed_keys(value, std::span(allowed.begin(), allowed.size()), label);
}

// The strings of a list in list order, as views into `value` (valid while it lives):
// "expected TUN string list" when `value` is not an array, "expected TUN string" for an
// element that is not a string.
common::Result<std::vector<std::string_view>> strings(const ConfigValue& value);

// What strings() checks, without building the list: `visit` is then called with each string
// in list order and may stop the walk by returning a failure. The list is read whole before
// any string is visited, as strings() would, so a non-string anywhere in it is reported
// ahead of a string that `visit` refuses.
template <class Visit>
common::Result<void> each_string(const ConfigValue& value, Visit&& visit) {
    if (!value.is_array()) return common::fail("expected TUN string list");
    const auto& elements = value.get_ref<const ConfigValue::array_t&>();
    for (const ConfigValue& element : elements) {
        if (!element.is_string()) return common::fail("expected TUN string");
    }
    for (const ConfigValue& element : elements) {
        if (auto visited = visit(std::string_view(element.get_ref<const ConfigString&>()));
            !visited) {
            return visited;
        }
    }
    return {};
}

// A list of strings whose contents are not examined.
inline common::Result<void> check_strings(const ConfigValue& value) {
    return each_string(value, [](std::string_view) -> common::Result<void> { return {}; });
}

// "invalid nested TUN option" when a member value of `object` is an array or an object.
// Members named `skipped_key` (when not empty) are not looked at.
common::Result<void> reject_nested(const ConfigValue& object, std::string_view skipped_key = {});

}  // namespace tun_service_shared
