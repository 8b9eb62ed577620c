// The egress-interface name check of the split-DNS policy. The name is written into the
// generated outbound, so only plain interface names pass: 1 to 32 bytes, an ASCII letter
// first, then ASCII letters, digits, ".", "-" or "_".
#pragma once

#include <cstddef>
#include <string_view>

namespace tun_dns_policy {

inline constexpr std::size_t kMaxInterfaceLength = 32;

bool interface(std::string_view name);

}  // namespace tun_dns_policy
