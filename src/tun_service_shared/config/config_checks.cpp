#include "tun_service_shared/config/config_checks.hpp"

#include <algorithm>
#include <string>

namespace tun_service_shared {

const ConfigValue& member(const ConfigValue& object, std::string_view key) {
    static const ConfigValue kAbsent;
    if (!object.is_object()) return kAbsent;
    const auto found = object.find(key);
    return found == object.end() ? kAbsent : *found;
}

bool has_member(const ConfigValue& object, std::string_view key) {
    return object.is_object() && object.contains(key);
}

bool is_non_empty_string(const ConfigValue& value) {
    return value.is_string() && !value.get_ref<const ConfigString&>().empty();
}

bool is_string_equal(const ConfigValue& value, std::string_view text) {
    return value.is_string() && value.get_ref<const ConfigString&>() == text;
}

common::ClientError unsupported_option(std::string_view label, std::string_view key) {
    std::string message = "unsupported TUN ";
    message.append(label).append(" option: ").append(key);
    return common::ClientError{std::move(message)};
}

common::Result<void> ensure_allowed_keys(const ConfigValue& value,
                                         std::span<const std::string_view> allowed,
                                         std::string_view label) {
    if (!value.is_object()) {
        return common::fail("invalid TUN " + std::string(label) + " config");
    }
    for (const auto& [key, unused] : value.get_ref<const ConfigValue::object_t&>()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            return common::fail(unsupported_option(label, key));
        }
    }
    return {};
}

common::Result<std::vector<std::string_view>> strings(const ConfigValue& value) {
    if (!value.is_array()) return common::fail("expected TUN string list");
    const auto& elements = value.get_ref<const ConfigValue::array_t&>();
    std::vector<std::string_view> texts;
    texts.reserve(elements.size());
    for (const ConfigValue& element : elements) {
        if (!element.is_string()) return common::fail("expected TUN string");
        texts.emplace_back(element.get_ref<const ConfigString&>());
    }
    return texts;
}

common::Result<void> reject_nested(const ConfigValue& object, std::string_view skipped_key) {
    if (!object.is_object()) return {};
    for (const auto& [key, member_value] : object.get_ref<const ConfigValue::object_t&>()) {
        if (!skipped_key.empty() && key == skipped_key) continue;
        if (is_nested(member_value)) return common::fail("invalid nested TUN option");
    }
    return {};
}

}  // namespace tun_service_shared
