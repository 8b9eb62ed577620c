#include "common/ip_address.hpp"

#include <arpa/inet.h>

namespace common {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton needs a terminated string and must not see anything after the address; an
    // embedded NUL would otherwise cut the text short and pass.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    IpAddress address;
    if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V4;
        return address;
    }
    if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V6;
        return address;
    }
    return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.is_v4() ? AF_INET : AF_INET6;
    // glibc's inet_ntop already writes the RFC 5952 form: lower case, the longest run of two
    // or more zero groups compressed, mapped IPv4 in dotted form.
    if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace common
