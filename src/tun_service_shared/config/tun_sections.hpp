// Checks of the "tun", "dns" and "sniffer" sections of a client configuration. Each takes
// the section's value (null when the key is absent) and returns the first broken rule's
// message. They only read: what passes is kept exactly as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

// TUN on with automatic routes; route exclusions (check_route_exclusion) and hijacked DNS
// addresses (check_dns_hijack) in the forms the core reads; "mtu" and "stack" values the
// core can run with; only scalars otherwise.
common::Result<void> check_tun_section(const ConfigValue& tun);

// The proxy core's DNS server on; "fake-ip-range" an IPv4 network with addresses to hand out
// (prefix 1 to kLongestFakeIpPrefix; host bits may be set, as in "198.18.0.1/16"); the
// server lists and "fake-ip-filter" are lists of strings
// that name no outside data (check_dns_list_entry) and, for the server lists, only servers
// the core reaches as a client (check_dns_server); only scalars otherwise.
common::Result<void> check_dns_section(const ConfigValue& dns);

// Boolean switches and the per-protocol sniffing ports. Run only when the key is present.
common::Result<void> check_sniffer_section(const ConfigValue& sniffer);

// One entry of a DNS list or of "fake-ip-filter": refused with kExternalDataSourceMessage
// when it names outside data ("geosite:", "geoip:" or "rule-set:", in any case), which the
// core would fetch from the network into its run directory or look up in a rule set.
common::Result<void> check_dns_list_entry(std::string_view entry);

// One DNS server, judged by what stands before its first "#" (the rest names an outbound,
// so "system#DIRECT" is refused as "system" is): a plain address (host, IP or host:port, sent over UDP) or a URL with one of
// the schemes udp, tcp, tls, http, https, quic (the core connects out) or rcode (a fixed
// answer, no network at all). Refused, because they make the root core listen or read local
// state: "dhcp://" (a DHCP client bound to UDP port 68 on every address), "system" and
// "system://" (the host's own resolver configuration, which during a session points back at
// the core itself), and every other scheme.
common::Result<void> check_dns_server(std::string_view server);

// One "route-exclude-address" entry: "<IPv4 or IPv6 address>/<prefix length>", the prefix in
// plain decimal (no sign, no leading zero) up to the family's width; host bits may be set. A
// prefix of 0 would take every address out of the tunnel: kRouteExcludesEverythingMessage.
common::Result<void> check_route_exclusion(std::string_view text);

// One "dns-hijack" entry: an optional "udp://" or "tcp://", then "any", an IPv4 address or a
// bracketed IPv6 address, ":" and a port 1..65535 in plain decimal.
common::Result<void> check_dns_hijack(std::string_view text);

// The MTU range the core can bring its TUN device up with (IPv6 needs at least 1280).
inline constexpr std::uint64_t kMinTunMtu = 1280;
inline constexpr std::uint64_t kMaxTunMtu = 65535;
// A fake-IP pool needs addresses besides its network and gateway ones.
inline constexpr unsigned kLongestFakeIpPrefix = 30;

inline constexpr std::string_view kRouteExcludesEverythingMessage =
    "TUN route exclusion must not cover every address";
inline constexpr std::string_view kInvalidDnsHijackMessage =
    "TUN dns-hijack entries must be [udp:// or tcp://]any, IPv4 or [IPv6], then :port";

}  // namespace tun_service_shared
