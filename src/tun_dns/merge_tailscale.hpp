// merge_tailscale_with: adds the tailnet to a DnsContext as one more SplitResolver, so that
// the split-DNS policy sends the tailnet's names to MagicDNS through Tailscale's tunnel and
// lets its short machine names resolve as bare names.
//
// The egress lookup (address text -> interface name) is a parameter so the merge runs without
// a routing table; the service passes route_interface. The context is changed in place; on
// failure it may be partly changed and is discarded by the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_tailscale/tailscale_dns.hpp"

namespace tun_dns {

inline constexpr std::string_view kNoTailscaleTunnelMessage =
    "Tailscale DNS 没有可用的隧道路由，请确认 Tailscale 已连接";

// "utun" followed by one or more ASCII digits and nothing else.
bool tunnel_interface(std::string_view name);

// Validates the TailscaleDns (its message unchanged), asks lookup for the interface carrying
// 100.100.100.100 (its error unchanged), requires a utun interface, drops the tailnet suffix
// from the system's resolvers (and resolvers left without domains), appends the MagicDNS
// resolver with one host alias per name, and adds the suffix to the search domains once.
common::Result<void> merge_tailscale_with(DnsContext& context, const tun_tailscale::TailscaleDns& tailscale,
                                          const std::function<common::Result<std::string>(const std::string&)>& lookup);

}  // namespace tun_dns
