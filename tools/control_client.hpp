// The client side of the control protocol: one connection to the service's control socket per
// request, as the service expects (a successful `start` keeps its connection as the lifeline).
//
// Every exchange is bounded by the time-out given, so a stalled service never hangs the client.
// Errors are messages for the person at the terminal, prefixed with what failed.
#pragma once

#include <chrono>
#include <string>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace tools {

inline constexpr const char* kControlSocketPath = "/var/run/com.osmira.tun-service/control.sock";

// Connects, with read and write time-outs of `timeout` on the socket.
common::Result<common::UniqueFd> connect_control(const std::string& socket_path,
                                                 std::chrono::milliseconds timeout);

// Writes the request and reads one reply on an open connection.
common::Result<tun_service_shared::Reply> exchange(int fd, const tun_service_shared::Request& request);

// connect_control + exchange on a connection of its own, closed afterwards.
common::Result<tun_service_shared::Reply> request_once(const std::string& socket_path,
                                                       const tun_service_shared::Request& request,
                                                       std::chrono::milliseconds timeout);

}  // namespace tools
