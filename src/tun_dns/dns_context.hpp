// The DNS state of the machine as the rest of the service sees it: SplitResolver and
// DnsContext, and the outcome of a DNS restore. Plain records shared by the DNS management
// (which builds them from the system), the Tailscale merge (which adds to them) and the
// split-DNS policy (which reads them). This header has no platform dependency.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tun_dns {

// One private-DNS resolver: which domains its servers answer, and through which interface.
struct SplitResolver {
    std::vector<std::string> domains;  // as found in the system (any case, optional final dot)
    std::vector<std::string> servers;  // IP address literals, no port, no brackets
    std::string interface;             // egress interface name, e.g. "en0" or "utun4"
    // Short host name -> the full host name it stands for. Only Tailscale's entry fills it.
    std::map<std::string, std::string> hosts;

    bool operator==(const SplitResolver&) const = default;
};

struct DnsContext {
    // Binary property-list encoding of the filtered system DNS state; only a fingerprint.
    std::string snapshot;
    std::vector<SplitResolver> resolvers;
    std::vector<std::string> search_domains;

    bool operator==(const DnsContext&) const = default;
};

// What restore_dns did. `flushed`: it has already flushed the DNS cache itself, so the
// caller need not flush again.
struct RestoreOutcome {
    bool flushed = false;
};

}  // namespace tun_dns
