#include "tun_service/session/session_child.hpp"

#include <utility>

#include "tun_service/session/cleanup_log.hpp"
#include "tun_service/session/stop_session.hpp"

namespace tun_service {

SessionChild::SessionChild(ServiceContext context_copy, common::ChildProcess process,
                           common::Instant started_at, SharedSessionSlot session_slot)
    : context(std::move(context_copy)),
      child(std::move(process)),
      started(started_at),
      slot(std::move(session_slot)) {}

SessionChild::SessionChild(SessionChild&& other) noexcept
    : context(std::move(other.context)),
      child(std::move(other.child)),
      log_pump(std::move(other.log_pump)),
      core_guard(std::move(other.core_guard)),
      started(other.started),
      slot(std::move(other.slot)),
      stopped(std::exchange(other.stopped, true)) {}

SessionChild::~SessionChild() {
    if (stopped) return;
    try {
        if (auto stop = stop_session(*this); !stop) log_cleanup_failure(stop.error().message);
    } catch (...) {
        // A destructor must not throw; the ChildProcess member still kills and reaps the core.
    }
}

}  // namespace tun_service
