// The effective uid of the process at the other end of a connected Unix socket: getpeereid
// where the system has it (macOS), SO_PEERCRED on Linux (chosen by a build-time feature test).
// The only platform difference of the admission; it has no portable fallback.
#pragma once

#include <sys/types.h>

#include <expected>

namespace tun_service {

// The peer's effective uid, or the errno of the failed query.
std::expected<uid_t, int> peer_uid(int connection);

}  // namespace tun_service
