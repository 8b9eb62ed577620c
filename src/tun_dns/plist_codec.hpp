// Property lists to bytes and back, with the messages the DNS management reports.
//
// plist_bytes: binary property-list encoding of a value (the snapshot fingerprint, the
// payload of the temporary DNS). plist_from_bytes: parses bytes of any property-list format.
// Both fail with "无法读取 macOS 网络设置".
#pragma once

#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

common::Result<std::string> plist_bytes(PlistRef value);

common::Result<Owned> plist_from_bytes(std::string_view bytes);

}  // namespace tun_dns
