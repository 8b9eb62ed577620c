// Text out of and into property lists, always UTF-8, with the DNS management's messages.
//
// string_value: one string value as text. A missing or non-string value gives
//   "macOS DNS 设置中的字符串无效"; the text is cut at its first NUL byte; bytes that are not
//   UTF-8 give "无效网络服务标识".
// strings: the list of strings under a dictionary key. An absent key is an empty list; a value
//   that is not an array gives "macOS DNS 设置中的列表无效"; elements go through string_value
//   in order and the first failure is returned.
// string_for_plist: text checked before it becomes a property-list string, key or path (on
//   macOS a CFString): a NUL byte gives "无效网络服务标识", bytes that are not UTF-8 give
//   "无法读取 macOS 网络设置".
// Nothing here keeps or releases the values it reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/client_error.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

common::Result<std::string> string_value(PlistRef value);

common::Result<std::vector<std::string>> strings(PlistRef dictionary, std::string_view key);

common::Result<std::string> string_for_plist(std::string_view text);

// A property-list string made from checked text.
common::Result<Owned> plist_string_from(std::string_view text);

}  // namespace tun_dns
