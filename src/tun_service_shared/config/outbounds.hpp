// Checks of the "proxies" and "proxy-groups" lists: the outbound policy of the service.
//
// Each proxy type has one role. HTTP is a pinned HTTPS ingress or the authenticated private
// bridge carried inside a VLESS or Trojan relay; VLESS (Reality only), Trojan (TCP only)
// and Hysteria2 are relays; SOCKS5 is an exit always reached through a relay; "direct" is
// only the interface-bound outbound of the bootstrap DNS servers. Groups are manual
// selections. The checks only read the configuration; the first broken rule is reported.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

// 1 to 15 bytes, each an ASCII letter or digit, ".", "_" or "-".
bool interface_name_allowed(std::string_view name);

// The "proxies" step. Takes the whole configuration: the bootstrap-DNS outbound is judged by
// where "dns", "rules", "proxy-groups" and other proxies name it.
common::Result<void> check_proxies(const ConfigValue& config);

// The "proxy-groups" step, given that list's value.
common::Result<void> check_proxy_groups(const ConfigValue& groups);

}  // namespace tun_service_shared
