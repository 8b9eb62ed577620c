// The effective configuration a started session runs with, read back from the run directory
// held open for the `start` reply. Reads only, through the descriptor: a link or anything but
// a regular file at "session.json" is refused, never followed, and never blocks.
#pragma once

#include <cstddef>
#include <string>

#include "common/client_error.hpp"
#include "tun_service/session/run_directory.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace tun_service {

// The text goes back inside one reply frame, so a file larger than a whole frame could never
// be sent anyway; reading stops there instead of holding an unbounded file in memory. The
// writer's text from an intake of tun_service_shared::kMaxConfigSize stays below it unless
// aliases expand it, and such a session could not be answered in any case.
inline constexpr std::size_t kEffectiveConfigLimit = tun_service_shared::kMaxMessageSize;

// "session.json" in full. Errors: "read effective TUN configuration: <system text>", with
// the system's text for a file larger than kEffectiveConfigLimit (EFBIG) or one that is not a
// regular file (EINVAL).
common::Result<std::string> read_effective_config(const RunDirectory& run_directory);

}  // namespace tun_service
