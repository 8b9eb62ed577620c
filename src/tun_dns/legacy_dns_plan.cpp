#include "tun_dns/legacy_dns_plan.hpp"

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"

namespace tun_dns {

namespace {

using Json = nlohmann::json;

std::optional<std::string> byte_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        // Only integers count: 1.0 or "1" is not a byte.
        if (!element.is_number_integer()) return std::nullopt;
        if (element.is_number_unsigned()) {
            const auto number = element.get<std::uint64_t>();
            if (number > 255) return std::nullopt;
            bytes.push_back(static_cast<char>(static_cast<unsigned char>(number)));
        } else {
            const auto number = element.get<std::int64_t>();
            if (number < 0 || number > 255) return std::nullopt;
            bytes.push_back(static_cast<char>(static_cast<unsigned char>(number)));
        }
    }
    return bytes;
}

// "before": bytes, or null for "no DNS dictionary". Nothing at all when the value is invalid.
std::optional<std::optional<std::string>> optional_byte_list(const Json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    auto bytes = byte_list(value);
    if (!bytes) return std::nullopt;
    return std::optional<std::string>{std::move(*bytes)};
}

std::optional<LegacyDnsPlan> plan_of(const Json& service, const Json* before, const Json& installed) {
    if (!service.is_string()) return std::nullopt;
    LegacyDnsPlan plan;
    plan.service = service.get<std::string>();
    if (before != nullptr) {
        auto decoded = optional_byte_list(*before);
        if (!decoded) return std::nullopt;
        plan.before = std::move(*decoded);
    }
    auto installed_bytes = byte_list(installed);
    if (!installed_bytes) return std::nullopt;
    plan.installed = std::move(*installed_bytes);
    return plan;
}

}  // namespace

std::optional<LegacyDnsPlan> decode_legacy_dns_plan(std::string_view bytes) {
    auto parsed = common::parse_strict_json(bytes);
    // Keys are unique in the record's own object; what the ignored keys hold is not looked at.
    if (!parsed || !parsed->repeated_top_level_keys.empty()) return std::nullopt;
    const Json& document = parsed->value;

    if (document.is_array()) {
        if (document.size() != 3) return std::nullopt;
        return plan_of(document[0], &document[1], document[2]);
    }
    if (!document.is_object()) return std::nullopt;
    const auto service = document.find("service");
    const auto installed = document.find("installed");
    if (service == document.end() || installed == document.end()) return std::nullopt;
    const auto before = document.find("before");
    return plan_of(*service, before == document.end() ? nullptr : &*before, *installed);
}

}  // namespace tun_dns
