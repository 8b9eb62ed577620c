// The lifeline: the connection that carried a successful `start` keeps the session alive
// until the client closes it, sends one byte (an explicit stop, answered with one final
// reply), the proxy core exits, or the verification window passes without a successful
// `verify` (stopped and answered with the time-out message; a failed stop there is written
// to the system log as the cleanup line, since no client asked for it), or the service is
// ending. The connection is read with a 200 ms time-out, which is also the period of the
// process and clock checks.
//
// run_lifeline never stops the session on its own error paths: the caller drops the
// SessionChild afterwards, and that drop stops whatever is still running.
#pragma once

#include <chrono>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/session/session_child.hpp"

namespace tun_service {

inline constexpr auto kLifelinePeriod = std::chrono::milliseconds(200);
inline constexpr std::string_view kVerificationTimeoutMessage =
    "全局网络启动验证超时，已恢复原网络设置";

// False while less than the verification window has passed since the launch (no lock);
// afterwards true exactly when the slot still holds an unverified session.
bool verification_expired(const SessionChild& session);

common::Result<void> run_lifeline(int connection, SessionChild& session);

}  // namespace tun_service
