// Checks of the "tun", "dns" and "sniffer" sections of a client configuration. Each takes
// the section's value (null when the key is absent) and returns the first broken rule's
// message. They only read: what passes is kept exactly as it was.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

// TUN on with automatic routes; route exclusions "<IP>/<prefix>"; only scalars otherwise.
common::Result<void> check_tun_section(const ConfigValue& tun);

// The proxy core's DNS server on; server lists are lists of strings; only scalars otherwise.
common::Result<void> check_dns_section(const ConfigValue& dns);

// Boolean switches and the per-protocol sniffing ports. Run only when the key is present.
common::Result<void> check_sniffer_section(const ConfigValue& sniffer);

// One "route-exclude-address" entry: "<IPv4 or IPv6 address>/<prefix length>".
common::Result<void> check_route_exclusion(std::string_view text);

}  // namespace tun_service_shared
