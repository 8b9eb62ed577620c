// SessionChild: the lifeline's owner of the running proxy core. It holds a copy of the
// ServiceContext (so the stop can reach run_dir and the DNS operations), the process, the
// pump of its log, the guard that ends the core's group should the service die, the monotonic instant the session was recorded, and the SessionSlot holding its ActiveSession.
//
// Dropping a live SessionChild stops the session (stop_session.hpp): the core is ended, the
// private files removed, DNS restored and the slot emptied. A failure of that stop is written
// to the system log; the drop itself never fails. Movable (the moved-from object owns
// nothing), not copyable.
#pragma once

#include <memory>

#include "common/child_process.hpp"
#include "common/deadline.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session/core_guard.hpp"
#include "tun_service/session/log_pump.hpp"
#include "tun_service/session_slot.hpp"

namespace tun_service {

struct SessionChild {
    ServiceContext context;
    common::ChildProcess child;
    // Copies the core's output into its log; stopped once the core has been reaped.
    std::unique_ptr<LogPump> log_pump;
    // Ends the core's group should the service end without a stop; disarmed by the stop.
    CoreGuard core_guard;
    common::Instant started;
    SharedSessionSlot slot;
    bool stopped = false;

    SessionChild(ServiceContext context_copy, common::ChildProcess process,
                 common::Instant started_at, SharedSessionSlot session_slot);
    SessionChild(SessionChild&& other) noexcept;
    SessionChild& operator=(SessionChild&&) = delete;
    SessionChild(const SessionChild&) = delete;
    SessionChild& operator=(const SessionChild&) = delete;
    ~SessionChild();
};

}  // namespace tun_service
