// run_service: the daemon's start-up and accept loop.
//
// Start-up, in order, stopping at the first failure with its message: root check, the
// --owner-uid argument, root-owned installed binaries, the run directory (0700) and the
// socket directory (0755), the start-up DNS repair (restore, then flush unless the restore
// already flushed), removal of stale files, and the control socket bound for the installing
// uid with mode 0600. Then every accepted connection, up to kMaxConnections at once, is
// served by a worker of its own (ConnectionWorkers: reused threads, never more than the
// connections admitted) that runs handle_connection with a fresh copy of the ServiceContext.
// Exhaustion (descriptors, buffers, memory, threads) sheds connections and never ends the
// service. Two things end it: SIGTERM (termination_signal.hpp), and a broken listener.
// Either way a running session is first stopped as a client stop would stop it, waited for
// at most end_wait; what that stop has not finished by then (a platform that hangs) is left,
// like an abrupt end, to the next start-up's repair.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "common/client_error.hpp"
#include "common/deadline.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"
#include "tun_service/startup/accept_policy.hpp"
#include "tun_service/startup/connection_workers.hpp"
#include "tun_service/startup/service_paths.hpp"

namespace tun_service {

// How long a service that is ending waits for a running session to be stopped. Well inside
// launchd's exit time-out (20 s by default), after which launchd kills the daemon.
inline constexpr auto kServiceEndWait = std::chrono::seconds(5);

// Everything the accept loop needs once start-up has succeeded.
struct PreparedService {
    uid_t installing_uid = 0;
    ServiceContext context;
    common::UniqueFd listener;
    SharedSessionSlot slot;
    // Connections being served; made by accept_connections when not given.
    std::shared_ptr<ConnectionCount> connections;
    // The threads that serve them, as many as the count admits at most; made with the first
    // connection when not given.
    std::shared_ptr<ConnectionWorkers> workers;
    // Readable once the service is asked to end; -1: only a broken listener ends it.
    int termination = -1;
    // How long the ending waits for a running session to be stopped.
    common::MonotonicClock::duration end_wait = kServiceEndWait;
};

// Start-up steps up to the bound, protected control socket and the empty SessionSlot.
common::Result<PreparedService> prepare_service(const ServicePaths& paths,
                                                std::span<const std::string> arguments,
                                                PlatformOperations operations);

// Accepts until the service is asked to end (success) or the listener itself fails
// ("accept TUN service connection: <error>"); a running session is stopped first either way.
common::Result<void> accept_connections(PreparedService& service);

// The daemon: the installed paths, the production operations and the termination watch.
// Success means it was asked to end and has; an error means it cannot run or its listener
// broke.
common::Result<void> run_service(std::span<const std::string> arguments);

}  // namespace tun_service
