// The daemon's only command line: "--owner-uid <uid>", the installing user's numeric uid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

namespace tun_service {

// The installing uid, or nothing when the arguments (those after the program name) are
// anything but exactly "--owner-uid" and a uid: decimal digits with at most one leading "+",
// that fits in 32 bits, not 0 (root is never the installing user) and not (uid_t)-1 (which
// chown reads as "no change", so no owner could ever be set from it).
std::optional<uid_t> parse_owner_uid(std::span<const std::string> arguments);

}  // namespace tun_service
