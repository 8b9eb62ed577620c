// DNS names as the split-DNS policy compares them: normalize_domain turns a name found in the
// system configuration into its one lower-case form without a final dot (or refuses it), and
// name_in_domain answers whether one normalized name lies at or under a normalized domain.
// Pure functions; they never look anything up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/client_error.hpp"

namespace tun_dns_policy {

inline constexpr std::size_t kMaxDomainLength = 253;
inline constexpr std::size_t kMaxLabelLength = 63;

// One final "." is dropped; 1 to 253 bytes remain, in labels of 1 to 63 bytes of ASCII
// letters, digits, "-" and "_" that neither begin nor end with "-". Failure:
// "本机分流 DNS 配置无效：域名格式错误".
common::Result<std::string> normalize_domain(std::string_view text);

// True when name equals domain or ends with "." + domain. Case-sensitive: both sides are
// expected to be normalized already.
bool name_in_domain(std::string_view name, std::string_view domain);

// The number of dot-separated labels of a name ("a.b" has 2, "" has 1).
std::size_t label_count(std::string_view name);

}  // namespace tun_dns_policy
