// relay_controller: one read-only HTTP/1.0 GET on the proxy core's controller socket for one
// of the two allowed paths, returning the complete raw answer (status line, headers, body).
// Takes no lock and changes no state; each call uses its own connection and at most 1 MiB is
// read. kControllerTimeout bounds the whole exchange (connect to close), not each call, so
// neither a core that trickles bytes nor one that has stopped accepting can hold a relay (or
// the client connection waiting on it) for longer: a connect the deadline cuts off fails with
// "connect private TUN controller: <error>", an answer it cuts off with
// "read TUN controller: <error>".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/client_error.hpp"

namespace tun_service {

inline constexpr auto kControllerTimeout = std::chrono::milliseconds(750);
inline constexpr std::size_t kControllerReadLimit = 1048576;

// Only "/configs" and "/connections", compared byte for byte.
bool controller_path_allowed(std::string_view path);

// The bytes sent for an allowed path.
std::string controller_request_bytes(std::string_view path);

common::Result<std::string> relay_controller(const std::string& socket_path, std::string_view path);

}  // namespace tun_service
