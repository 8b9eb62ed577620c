#include "tun_service_shared/config/rules.hpp"

#include <array>
#include <algorithm>

namespace tun_service_shared {
namespace {

constexpr std::string_view kLogicalRule = "AND,((DST-PORT,443),(NETWORK,UDP)),REJECT";
constexpr std::string_view kRuleSetPrefix = "RULE-SET,";

// The ten plain rule types ("DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR",
// "IP-CIDR6", "SRC-IP-CIDR", "DST-PORT", "SRC-PORT", "NETWORK", "MATCH"), sorted by length
// so a rule's type is compared with one or few spellings: this runs for every rule.
bool is_plain_rule_type(std::string_view type) {
    switch (type.size()) {
        case 5: return type == "MATCH";
        case 6: return type == "DOMAIN";
        case 7: return type == "IP-CIDR" || type == "NETWORK";
        case 8: return type == "IP-CIDR6" || type == "DST-PORT" || type == "SRC-PORT";
        case 11: return type == "SRC-IP-CIDR";
        case 13: return type == "DOMAIN-SUFFIX";
        case 14: return type == "DOMAIN-KEYWORD";
        default: return false;
    }
}

// `text` starts with `prefix`, compared as bytes (a test of equality the compiler can
// spell out inline for a fixed prefix, where starts_with calls memcmp).
bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

constexpr bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool provider_name_allowed(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_letter_or_digit(c) || c == '!' || c == '-' || c == '_';
    });
}

// The bytes a domain label may hold: letters, digits, "-" and "_".
constexpr std::array<bool, 256> kLabelBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = is_letter_or_digit(static_cast<char>(c)) ||
                                             c == '-' || c == '_';
    }
    return table;
}();

bool domain_entry_allowed(std::string_view entry) {
    if (entry.starts_with("+.")) entry.remove_prefix(2);
    // Labels between single dots, checked in one pass with one table look per byte, since
    // the providers hold most of a large configuration's strings.
    std::size_t label_length = 0;
    for (const char c : entry) {
        if (kLabelBytes[static_cast<unsigned char>(c)]) {
            ++label_length;
        } else if (c == '.' && label_length != 0) {
            label_length = 0;
        } else {
            return false;
        }
    }
    return label_length != 0;
}

// "RULE-SET,<provider>,<target>" with exactly three pieces, a declared provider and a
// non-empty target.
bool rule_set_reference_valid(std::string_view rule, const DeclaredProviders& declared) {
    std::string_view rest = rule.substr(kRuleSetPrefix.size());
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view provider = rest.substr(0, comma);
    const std::string_view target = rest.substr(comma + 1);
    return !target.empty() && target.find(',') == std::string_view::npos &&
           declared.contains(provider);
}

}  // namespace

common::Result<void> check_rule_providers(const ConfigValue& providers,
                                          DeclaredProviders& declared) {
    if (!providers.is_object()) return common::fail("invalid TUN rule providers");
    for (const auto& [name, provider] : providers.get_ref<const ConfigValue::object_t&>()) {
        if (!provider_name_allowed(name)) return common::fail("invalid TUN rule provider name");
        if (auto allowed =
                ensure_allowed_keys(provider, {"type", "behavior", "payload"}, "rule provider");
            !allowed) {
            return allowed;
        }
        if (!is_string_equal(member(provider, "type"), "inline") ||
            !is_string_equal(member(provider, "behavior"), "domain")) {
            return common::fail("only inline domain rule providers are allowed");
        }
        auto payload = each_string(member(provider, "payload"),
                                   [](std::string_view entry) -> common::Result<void> {
                                       if (domain_entry_allowed(entry)) return {};
                                       return common::fail("invalid inline domain provider entry");
                                   });
        if (!payload) return payload;
        declared.insert(std::string_view(name));
    }
    return {};
}

common::Result<void> check_rules(const ConfigValue& rules, const DeclaredProviders& declared) {
    return each_string(rules, [&](std::string_view rule) -> common::Result<void> {
        if (rule == kLogicalRule) return {};
        if (has_prefix(rule, kRuleSetPrefix)) {
            if (rule_set_reference_valid(rule, declared)) return {};
            return common::fail("TUN RULE-SET must reference a declared inline domain provider");
        }
        const std::string_view type = rule.substr(0, rule.find(','));
        if (is_plain_rule_type(type)) return {};
        return common::fail(std::string(kExternalDataSourceMessage));
    });
}

}  // namespace tun_service_shared
