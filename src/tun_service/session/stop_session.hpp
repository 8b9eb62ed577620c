// stop_session: ends a session completely. The proxy core's process group (the core and
// whatever it started) gets SIGTERM and kTerminationGrace (looked at whenever a member ends,
// and at least every kTerminationPollInterval), then SIGKILL to what is left and kCoreKillWait for it to go; the
// core is reaped; its log pump copies what is left and ends; then "session.json",
// "controller.sock" and "mihomo.log" are removed; then, under the SessionSlot lock, DNS is
// restored (and the cache flushed unless the restore already did) and the slot is emptied.
//
// The stop completes whatever the DNS restore returns: the slot is emptied and the child is
// marked stopped, and the restore's failure is the result; processes of the group that did
// not end are named in the result as well. A second call does nothing and succeeds. The lock
// is never held while waiting for the core.
#pragma once

#include <chrono>

#include "common/client_error.hpp"
#include "tun_service/session/session_child.hpp"

namespace tun_service {

inline constexpr auto kTerminationGrace = std::chrono::seconds(1);
inline constexpr auto kTerminationPollInterval = std::chrono::milliseconds(20);
inline constexpr auto kCoreKillWait = std::chrono::milliseconds(1000);
// The grace the core guard gives the group before its SIGKILL, the stop's own.
inline constexpr auto kCoreGuardGrace = std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace);

common::Result<void> stop_session(SessionChild& session);

}  // namespace tun_service
