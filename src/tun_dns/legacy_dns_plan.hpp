// LegacyDnsPlan: the DNS recovery record "dns-backup.json", describing one change made to the
// persistent DNS dictionary of one network service. The service only reads, applies and
// deletes such records; it never writes one.
//
// Accepted forms (UTF-8 JSON as common::parse_strict_json reads it: one value, optional
// surrounding white space):
// - an object with "service" (string), "installed" (array of integers 0..255) and optionally
//   "before" (the same, or null); other keys are ignored; a key given twice is refused;
// - an array of exactly three elements in the order service, before, installed ("before"
//   present, possibly null).
// decode_legacy_dns_plan checks only the form; the service identifier is checked later, by
// restore_dns, with the preferences locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tun_dns {

struct LegacyDnsPlan {
    std::string service;
    std::optional<std::string> before;  // property-list bytes; none: the service had no DNS dictionary
    std::string installed;              // property-list bytes

    bool operator==(const LegacyDnsPlan&) const = default;
};

std::optional<LegacyDnsPlan> decode_legacy_dns_plan(std::string_view bytes);

}  // namespace tun_dns
