// The one system-log line of the service: "Osmira TUN DNS cleanup: <message>" at LOG_ERR,
// written when a session stop run from the drop of a SessionChild fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tun_service {

// The line as logged, or nothing for a message holding a zero byte (which syslog's C string
// would silently cut short).
std::optional<std::string> cleanup_log_line(std::string_view message);

// Writes that line with syslog(LOG_ERR, "Osmira TUN DNS cleanup: %s", message).
void log_cleanup_failure(std::string_view message);

}  // namespace tun_service
