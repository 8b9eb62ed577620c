#include "tun_dns_policy/interface_name.hpp"

#include <algorithm>

namespace tun_dns_policy {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool interface_byte(char c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool interface(std::string_view name) {
    if (name.empty() || name.size() > kMaxInterfaceLength || !ascii_letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), interface_byte);
}

}  // namespace tun_dns_policy
