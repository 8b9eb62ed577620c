// Classification of a failed TUN start of the proxy core into one sentence for the user.
//
// A start has failed when the controller's "/configs" answer says "tun" -> "enable" is
// false and the proxy core's log holds a "Start TUN listening error:" line; the last such
// line names the probable cause. Pure; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tun_service_shared {

// `controller_answer`: the whole HTTP response (status line, headers, blank line, body); the
// body counts only when it is exactly one JSON document (common::parse_strict_json).
// `log_tail`: the end of the proxy-core log as text. Nothing when the start did not fail.
std::optional<std::string> classify_tun_start_failure(std::string_view controller_answer,
                                                      std::string_view log_tail);

}  // namespace tun_service_shared
