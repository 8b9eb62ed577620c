// Checks of the "rule-providers" object and the "rules" list. Only rules that need no
// outside data pass: ten plain rule types, one fixed logical rule, and "RULE-SET," rules
// over inline domain lists declared under "rule-providers". The checks only read.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"
#include "tun_service_shared/config/text_view_map.hpp"

namespace tun_service_shared {

// Refusal of anything that would make the proxy core fetch or read outside data (geosite and
// geoip databases, rule sets of other kinds); the DNS section refuses such entries with it too.
inline constexpr std::string_view kExternalDataSourceMessage = "TUN rule requires an unsupported external data source";

// Views into the checked configuration value, valid while it lives.
using DeclaredProviders = TextViewSet;

// The "rule-providers" step: adds the names of the declared providers to `declared`, or
// returns the first broken rule.
common::Result<void> check_rule_providers(const ConfigValue& providers,
                                          DeclaredProviders& declared);

// The "rules" step, against the providers declared by check_rule_providers.
common::Result<void> check_rules(const ConfigValue& rules, const DeclaredProviders& declared);

}  // namespace tun_service_shared
