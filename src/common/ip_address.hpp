// IP address literals: IPv4 dotted decimal or IPv6 text, without brackets, port or zone.
// Parsing keeps the family and the bytes; formatting writes IPv4 as dotted decimal and IPv6
// in its canonical compressed form (RFC 5952, e.g. "fd00::53", "::ffff:10.0.0.1").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct IpAddress {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

    bool is_v4() const { return family == Family::V4; }
    bool operator==(const IpAddress&) const = default;
};

// Nothing when the text is not exactly one address literal.
std::optional<IpAddress> parse_ip_address(std::string_view text);

std::string format_ip_address(const IpAddress& address);

}  // namespace common
