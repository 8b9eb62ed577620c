// TailscaleDns: the tailnet's MagicDNS description that a client may send with `start`.
// A plain record; its validation is validate_tailscale (tailscale_validation.hpp).
#pragma once

#include <string>
#include <vector>

namespace tun_tailscale {

// MagicDNS answers at this address, reachable only through Tailscale's utun interface.
inline constexpr const char* kMagicDnsAddress = "100.100.100.100";

struct TailscaleDns {
    std::string suffix;              // the tailnet domain, ending in ".ts.net"
    std::vector<std::string> names;  // short machine names that resolve without the suffix

    bool operator==(const TailscaleDns&) const = default;
};

}  // namespace tun_tailscale
