#include "tun_service/session/stop_session.hpp"

#include <signal.h>

#include <mutex>

#include "common/deadline.hpp"
#include "tun_service/dns_refresh/dns_refresh.hpp"
#include "tun_service/session/core_record.hpp"
#include "tun_service/session/private_files.hpp"

namespace tun_service {

namespace {

bool has_exited_or_unknown(common::ChildProcess& child) {
    auto state = child.try_wait();
    return !state || state->has_value();
}

// Ends the core and reaps it; every error is ignored because nothing better can be done.
void end_proxy_core(common::ChildProcess& child) {
    if (!has_exited_or_unknown(child)) {
        (void)child.send_signal(SIGTERM);
        const auto deadline = common::deadline_after(kTerminationGrace);
        while (!common::has_passed(deadline)) {
            if (has_exited_or_unknown(child)) break;
            common::sleep_until_sooner(kTerminationPollInterval, deadline);
        }
        // send_signal does nothing once the exit has been collected, so a core that honoured
        // SIGTERM is never sent SIGKILL (nor is a recycled pid).
        (void)child.send_signal(SIGKILL);
    }
    (void)child.wait();
}

common::Result<void> restore_system_dns(const ServiceContext& context) {
    auto restored = context.operations.restore_dns(context.run_dir);
    if (!restored) return common::fail(restored.error());
    if (restored->flushed) return {};
    return context.operations.flush_dns_cache();
}

}  // namespace

common::Result<void> stop_session(SessionChild& session) {
    if (session.stopped) return {};
    // The refresh ends before anything else, so it reloads and publishes nothing after this.
    end_dns_refresh(*session.slot);

    end_proxy_core(session.child);
    if (session.log_pump) session.log_pump->stop();
    remove_private_files(session.context.run_directory);
    remove_core_record(session.context.run_directory);

    std::lock_guard lock(session.slot->mutex);
    common::Result<void> result;
    try {
        result = restore_system_dns(session.context);
    } catch (...) {
        // The slot must be emptied whatever the platform layer does.
        result = common::fail("restore TUN DNS failed unexpectedly");
    }
    session.slot->session.reset();
    session.stopped = true;
    return result;
}

}  // namespace tun_service
