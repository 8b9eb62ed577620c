// The failures of the split-DNS policy: every one is "本机分流 DNS 配置无效：" followed by one
// fixed reason, so that the user sees which part of the machine's DNS setup is unusable.
#pragma once

#include <string>
#include <string_view>

#include "common/client_error.hpp"

namespace tun_dns_policy {

inline constexpr std::string_view kPolicyErrorPrefix = "本机分流 DNS 配置无效：";

namespace reason {
inline constexpr std::string_view kMalformedInterface = "DNS 出站网卡格式错误";
inline constexpr std::string_view kMissingDomainsOrServers = "分流 DNS 必须指定域名和服务器";
inline constexpr std::string_view kServerNotAddress = "DNS 服务器必须是 IP 地址";
inline constexpr std::string_view kServerNotUsable = "DNS 服务器不能是回环、未指定或组播地址";
inline constexpr std::string_view kMalformedDomain = "域名格式错误";
inline constexpr std::string_view kUnusableShortName = "短名必须指向该专用 DNS 域名下的完整主机名";
inline constexpr std::string_view kConflictingShortName = "同一短名存在冲突的目标域名或出站网卡";
inline constexpr std::string_view kConflictingDomainInterface = "同一域名存在冲突的 DNS 出站网卡";
inline constexpr std::string_view kShortNameInterfaceConflict = "短名与专用域名的出站网卡冲突";
inline constexpr std::string_view kRootNotObject = "TUN 配置必须是对象";
inline constexpr std::string_view kProxiesOrRulesNotArray = "代理节点和规则必须是数组";
inline constexpr std::string_view kDnsOrTunNotObject = "DNS 和 TUN 配置必须是对象";
inline constexpr std::string_view kHostsNotObject = "短名 hosts 配置必须是对象";
inline constexpr std::string_view kHostsConflict = "短名与已有 hosts 配置冲突";
inline constexpr std::string_view kPolicyListsMalformed = "DNS 分流策略和路由排除列表格式错误";
}  // namespace reason

inline common::ClientError policy_error(std::string_view why) {
    std::string text(kPolicyErrorPrefix);
    text.append(why);
    return common::ClientError{std::move(text)};
}

inline std::unexpected<common::ClientError> policy_failure(std::string_view why) {
    return std::unexpected(policy_error(why));
}

}  // namespace tun_dns_policy
