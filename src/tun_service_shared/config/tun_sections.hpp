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

// The proxy core's DNS server on; the server lists and "fake-ip-filter" are lists of strings
// that name no outside data (check_dns_list_entry) and, for the server lists, only servers
// the core reaches as a client (check_dns_server); only scalars otherwise.
common::Result<void> check_dns_section(const ConfigValue& dns);

// Boolean switches and the per-protocol sniffing ports. Run only when the key is present.
common::Result<void> check_sniffer_section(const ConfigValue& sniffer);

// One entry of a DNS list or of "fake-ip-filter": refused with kExternalDataSourceMessage
// when it names outside data ("geosite:", "geoip:" or "rule-set:", in any case), which the
// core would fetch from the network into its run directory or look up in a rule set.
common::Result<void> check_dns_list_entry(std::string_view entry);

// One DNS server: a plain address (host, IP or host:port, sent over UDP) or a URL with one of
// the schemes udp, tcp, tls, http, https, quic (the core connects out) or rcode (a fixed
// answer, no network at all). Refused, because they make the root core listen or read local
// state: "dhcp://" (a DHCP client bound to UDP port 68 on every address), "system" and
// "system://" (the host's own resolver configuration, which during a session points back at
// the core itself), and every other scheme.
common::Result<void> check_dns_server(std::string_view server);

// One "route-exclude-address" entry: "<IPv4 or IPv6 address>/<prefix length>".
common::Result<void> check_route_exclusion(std::string_view text);

}  // namespace tun_service_shared
