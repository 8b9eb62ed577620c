// The DNS server check of the split-DNS policy: a server must be an IP address literal that
// can be reached through an interface, so loopback, unspecified, multicast and the IPv4
// broadcast address are refused (IPv4-mapped IPv6 addresses by their embedded IPv4 address).
// An accepted mapped address stays an IPv6 address.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "common/ip_address.hpp"

namespace tun_dns_policy {

// Failures: "本机分流 DNS 配置无效：DNS 服务器必须是 IP 地址" or
// "本机分流 DNS 配置无效：DNS 服务器不能是回环、未指定或组播地址".
common::Result<common::IpAddress> server_address(std::string_view text);

}  // namespace tun_dns_policy
