// validate_tailscale: whether a TailscaleDns sent by the client can be used to keep the
// tailnet's names resolvable. The suffix and names end up in DNS policy, hosts entries and
// rules of the proxy-core configuration, so only plain lower-case DNS labels pass. Every
// failure is the one user message kInvalidTailscaleMessage.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_tailscale/tailscale_dns.hpp"

namespace tun_tailscale {

inline constexpr std::string_view kInvalidTailscaleMessage = "Tailscale MagicDNS 信息无效，无法安全保留尾网解析";
inline constexpr std::string_view kTailnetDomainEnding = ".ts.net";
inline constexpr std::size_t kMaxTailnetNameLength = 253;  // suffix, and name + "." + suffix
inline constexpr std::size_t kMaxTailscaleNames = 4096;

// 1 to 63 bytes of lower-case ASCII letters, digits and "-", not beginning or ending with "-".
bool tailnet_label(std::string_view label);

common::Result<void> validate_tailscale(const TailscaleDns& tailscale);

}  // namespace tun_tailscale
