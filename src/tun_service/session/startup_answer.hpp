// Pure reading of a controller "/configs" answer and of the proxy core's log for the
// start-up watch: whether TUN runs with automatic routes, and whether the local DNS listener
// is up. No I/O, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tun_service {

// The HTTP body after the first CR LF CR LF, or nothing when there is none.
std::optional<std::string_view> http_body(std::string_view answer);

// True when the answer's body is exactly one JSON document (as common::parse_strict_json
// reads it) in which "/tun/enable" and "/tun/auto-route" are both the value true.
bool reports_tun_with_auto_route(std::string_view answer);

// Nothing when the log shows the DNS listener on 127.0.0.1:53 up for UDP and TCP; otherwise
// the message for the first protocol (UDP, then TCP) that failed or is not up yet.
std::optional<std::string> dns_listener_problem(std::string_view log_head);

}  // namespace tun_service
