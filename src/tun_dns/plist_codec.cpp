#include "tun_dns/plist_codec.hpp"

#include "tun_dns/dns_messages.hpp"

namespace tun_dns {

common::Result<std::string> plist_bytes(PlistRef value) {
    auto encoded = plist_encode_binary(value);
    if (!encoded) return common::fail(kCannotReadNetworkSettings);
    return std::move(*encoded);
}

common::Result<Owned> plist_from_bytes(std::string_view bytes) {
    Owned parsed = plist_parse(bytes);
    if (!parsed) return common::fail(kCannotReadNetworkSettings);
    return parsed;
}

}  // namespace tun_dns
