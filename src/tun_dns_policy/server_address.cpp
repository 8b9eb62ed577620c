#include "tun_dns_policy/server_address.hpp"

#include <algorithm>
#include <cstdint>

#include "tun_dns_policy/policy_error.hpp"

namespace tun_dns_policy {

namespace {

bool refused_v4(const std::uint8_t* b) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool loopback = b[0] == 127;
    const bool multicast = (b[0] & 0xf0) == 0xe0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return unspecified || loopback || multicast || broadcast;
}

bool refused_v6(const std::array<std::uint8_t, 16>& b) {
    const bool first_fifteen_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if (b[0] == 0xff) return true;                                       // ff00::/8
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    return mapped && refused_v4(b.data() + 12);
}

}  // namespace

common::Result<common::IpAddress> server_address(std::string_view text) {
    const auto address = common::parse_ip_address(text);
    if (!address) return policy_failure(reason::kServerNotAddress);
    const bool refused = address->is_v4() ? refused_v4(address->bytes.data()) : refused_v6(address->bytes);
    if (refused) return policy_failure(reason::kServerNotUsable);
    return *address;
}

}  // namespace tun_dns_policy
