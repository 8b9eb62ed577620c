// User-facing texts that more than one DNS operation reports. Messages used by a single
// operation live beside it.
#pragma once

namespace tun_dns {

inline constexpr const char* kCannotReadNetworkSettings = "无法读取 macOS 网络设置";
inline constexpr const char* kInvalidServiceIdentifier = "无效网络服务标识";
inline constexpr const char* kServerNotIpAddress = "专用 DNS 服务器不是有效 IP 地址";

}  // namespace tun_dns
