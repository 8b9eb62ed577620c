// The decision half of the split-DNS policy: plan_policy checks the resolvers and search
// domains of a DNS context and works out which private domains and short names go to which
// servers through which interface, without looking at the configuration. Its result is what
// apply writes; everything that can be refused about the system's DNS setup is refused here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/client_error.hpp"
#include "common/ip_address.hpp"
#include "tun_dns/dns_context.hpp"

namespace tun_dns_policy {

// Private domains that share exactly the same server list (same order) and interface; each
// group becomes one generated outbound.
struct ResolverGroup {
    std::vector<std::string> domains;           // normalized, in order of first appearance
    std::vector<common::IpAddress> addresses;  // no duplicates, in order of first appearance
    std::string interface;

    bool operator==(const ResolverGroup&) const = default;
};

// One short host name, attributed to the most specific private domain its target lies under.
struct ShortHost {
    std::string name;    // normalized single label
    std::string target;  // normalized full host name
    std::string domain;  // the private domain that serves the target
    std::size_t group = 0;  // index of the ResolverGroup holding `domain`

    bool operator==(const ShortHost&) const = default;
};

struct PolicyPlan {
    std::vector<ResolverGroup> groups;
    std::vector<ShortHost> short_hosts;       // in short-name order
    std::vector<std::string> search_domains;  // normalized, in the given order

    bool operator==(const PolicyPlan&) const = default;
};

// Failures are the policy's messages ("本机分流 DNS 配置无效：" + reason); the first one in
// resolver order, then short-name order, then search-domain order wins.
common::Result<PolicyPlan> plan_policy(const std::vector<tun_dns::SplitResolver>& resolvers,
                                       const std::vector<std::string>& search_domains);

}  // namespace tun_dns_policy
