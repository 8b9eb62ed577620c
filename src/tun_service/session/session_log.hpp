// The two windows of the proxy core's log ("mihomo.log") that the start-up watch reads: the
// last 16 KiB, decoded leniently, for the TUN failure classification; and the first 256 KiB,
// which must be UTF-8, for the DNS listener lines. Reads only; never writes or locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/session/run_directory.hpp"

namespace tun_service {

inline constexpr std::size_t kLogTailBytes = 16384;
inline constexpr std::size_t kLogHeadBytes = 262144;

// The last kLogTailBytes of the file with invalid UTF-8 replaced by U+FFFD; nothing when the
// file cannot be opened, measured, positioned or read, or is not a regular file.
std::optional<std::string> read_log_tail(const RunDirectory& run_directory, std::string_view name);

// The first kLogHeadBytes of the file as UTF-8 text. The error is the bare system text, or
// "stream did not contain valid UTF-8"; a link or anything but a regular file is refused with
// the system text for its open. A multi-byte character cut in two by the end of the
// window is dropped rather than refused: it says nothing about the log being bad.
common::Result<std::string> read_log_head(const RunDirectory& run_directory, std::string_view name);

}  // namespace tun_service
