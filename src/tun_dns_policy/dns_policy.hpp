// The split-DNS policy: tun_dns_policy::apply rewrites a prepared proxy-core configuration so
// that, while the proxy core owns the system DNS, private domains (VPN domains, the tailnet)
// and their short host names are still answered by their own servers, reached directly
// through their own interfaces.
//
// For each group of private domains that share a server list and interface it appends a
// "direct" outbound bound to that interface ("velmot-private-dns-N", never an existing name),
// nameserver-policy entries, fake-IP exemptions, TUN route exclusions for the servers, host
// aliases for short names, and rules in front of the client's own, most specific first.
// Search domains are exempted from fake IPs. With no resolver and no search domain the
// configuration is left exactly as it was.
//
// Pure data transformation: no files, commands or system state. On failure the configuration
// may be partly changed and must be discarded; the message is "本机分流 DNS 配置无效：" + reason.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_dns_policy/domain_name.hpp"
#include "tun_dns_policy/interface_name.hpp"
#include "tun_dns_policy/json_members.hpp"
#include "tun_dns_policy/server_address.hpp"

namespace tun_dns_policy {

inline constexpr std::string_view kOutboundNamePrefix = "velmot-private-dns-";

common::Result<void> apply(nlohmann::json& config, const std::vector<tun_dns::SplitResolver>& resolvers,
                           const std::vector<std::string>& search_domains);

}  // namespace tun_dns_policy
