#include "tun_service/session/cleanup_log.hpp"

#include <syslog.h>

namespace tun_service {

std::optional<std::string> cleanup_log_line(std::string_view message) {
    if (message.find('\0') != std::string_view::npos) return std::nullopt;
    std::string line = "Osmira TUN DNS cleanup: ";
    line.append(message);
    return line;
}

void log_cleanup_failure(std::string_view message) {
    if (!cleanup_log_line(message)) return;
    const std::string text(message);
    // The message is an argument, never the format: it may contain '%'.
    ::syslog(LOG_ERR, "Osmira TUN DNS cleanup: %s", text.c_str());
}

}  // namespace tun_service
