// Checks of the "rule-providers" object and the "rules" list. Only rules that need no
// outside data pass: ten plain rule types, one fixed logical rule, and "RULE-SET," rules
// over inline domain lists declared under "rule-providers". The checks only read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

using DeclaredProviders = std::set<std::string, std::less<>>;

// The "rule-providers" step: the names of the declared providers, or the first broken rule.
common::Result<DeclaredProviders> check_rule_providers(const ConfigValue& providers);

// The "rules" step, against the providers declared by check_rule_providers.
common::Result<void> check_rules(const ConfigValue& rules, const DeclaredProviders& declared);

}  // namespace tun_service_shared
