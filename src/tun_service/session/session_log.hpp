// The two windows of the proxy core's log ("mihomo.log") that the start-up watch reads: the
// last 16 KiB, decoded leniently, for the TUN failure classification; and the first 256 KiB,
// which must be UTF-8, for the DNS listener lines. Reads only; never writes or locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/client_error.hpp"

namespace tun_service {

inline constexpr std::size_t kLogTailBytes = 16384;
inline constexpr std::size_t kLogHeadBytes = 262144;

// The last kLogTailBytes of the file with invalid UTF-8 replaced by U+FFFD; nothing when the
// file cannot be opened, measured, positioned or read.
std::optional<std::string> read_log_tail(const std::string& path);

// The first kLogHeadBytes of the file as UTF-8 text. The error is the bare system text, or
// "stream did not contain valid UTF-8". A multi-byte character cut in two by the end of the
// window is dropped rather than refused: it says nothing about the log being bad.
common::Result<std::string> read_log_head(const std::string& path);

}  // namespace tun_service
