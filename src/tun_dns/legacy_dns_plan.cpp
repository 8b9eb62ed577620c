#include "tun_dns/legacy_dns_plan.hpp"

#include <nlohmann/json.hpp>

#include <set>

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
    // The parser takes a NUL byte for the end of the input and skips a byte-order mark, so
    // "<record>\0anything" would pass as a record; neither byte belongs in one.
    if (bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The parser keeps the last of repeated keys; the callback sees each one and refuses
    // a repeat in the record's own object.
    bool repeated_key = false;
    std::vector<std::set<std::string>> open_objects;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (open_objects.size() == 1 && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated_key = true;
                }
                break;
            default:
                break;
        }
        return true;
    };

    Json document;
    try {
        document = Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (repeated_key) return std::nullopt;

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
