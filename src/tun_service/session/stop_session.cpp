#include "tun_service/session/stop_session.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_watch.hpp"
#include "tun_service/dns_refresh/dns_refresh.hpp"
#include "tun_service/session/core_record.hpp"
#include "tun_service/session/end_process_group.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/process_table.hpp"

namespace tun_service {

namespace {

// True when the core is known to be running, seen without reaping it: its exit watch has
// not fired. False when that cannot be told.
bool core_runs(const common::ChildProcess& child) {
    const auto watch = child.watch_exit();
    return watch && common::wait_for_exit_or_input(std::span(&*watch, 1), -1, {}) == common::Woken::TimedOut;
}

// The core's group: what the core started ends with it. While the core is unreaped its pid,
// the group's id, is ours alone, so signal_group is always safe. A core that has already
// been reaped (it exited on its own) may have left members behind; a group with live members
// keeps its id as well, so they are signalled only right after being seen.
ProcessGroupAccess core_group(common::ChildProcess& child) {
    const pid_t pid = child.pid();
    ProcessGroupAccess access;
    access.signal = [&child, pid](int signal_number) {
        if (!child.reaped()) {
            (void)child.signal_group(signal_number);
            return true;
        }
        if (!child.leads_group()) return false;
        auto members = live_group_members(pid);
        if (!members || members->empty()) return false;
        (void)::kill(-pid, signal_number);
        return true;
    };
    access.live_members = [&child, pid, looked = false]() mutable -> std::optional<std::vector<pid_t>> {
        // Before the first signal it is enough to know that the core runs: the group is not
        // empty and its id is still ours. Reading the whole process table is left to the
        // looks after it, when the core's end (or a pause's limit) asks for one.
        if (!std::exchange(looked, true) && core_runs(child)) return std::vector<pid_t>{pid};
        if (child.leads_group()) {
            // A core that has ended is reaped here. Its group then exists only while a member
            // lives (or waits to be reaped), and keeps its id for as long: when kill finds no
            // process in it, everything has gone, without reading the whole table.
            if (auto state = child.try_wait(); state && state->has_value()) {
                if (::kill(-pid, 0) != 0 && errno == ESRCH) return std::vector<pid_t>{};
            }
            // The table shows the ends of the members that only wait to be reaped.
            if (auto members = live_group_members(pid)) return members;
        }
        // Without the table only the core itself can be watched.
        auto state = child.try_wait();
        if (!state || state->has_value()) return std::vector<pid_t>{};
        return std::vector<pid_t>{pid};
    };
    access.wait_for_exit = [&child, pid](const std::vector<pid_t>& members, std::chrono::milliseconds pause) {
        // The core's watch is always its own; another member's pid may have been reused since
        // it was seen, which costs no more than a pause that ends at its limit.
        std::vector<common::ExitWatch> watches;
        watches.reserve(members.size());
        for (const pid_t member : members) {
            auto watch = member == pid ? child.watch_exit() : common::ExitWatch::open(member);
            if (watch) watches.push_back(std::move(*watch));
        }
        (void)common::wait_for_exit_or_input(watches, -1, pause);
    };
    return access;
}

// Ends the core and its group and reaps the core; what could not be ended is the result.
// Signal and wait errors are ignored because nothing better can be done.
std::vector<pid_t> end_proxy_core(common::ChildProcess& child) {
    const ProcessGroupTimes times{std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace),
                                  kCoreKillWait, kTerminationPollInterval};
    auto left = end_process_group(core_group(child), times);
    (void)child.wait();
    return left;
}

common::Result<void> restore_system_dns(const ServiceContext& context) {
    auto restored = context.operations.restore_dns(context.run_directory);
    if (!restored) return common::fail(restored.error());
    if (restored->flushed) return {};
    return context.operations.flush_dns_cache();
}

}  // namespace

common::Result<void> stop_session(SessionChild& session) {
    if (session.stopped) return {};
    // The refresh ends before anything else, so it reloads and publishes nothing after this.
    end_dns_refresh(*session.slot);

    // The guard would take the group's SIGTERM for no one's and hold on through the grace.
    session.core_guard.disarm();
    const std::vector<pid_t> left = end_proxy_core(session.child);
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
    if (!left.empty()) {
        // The stop is complete all the same; what survived is named so that someone can act.
        std::string message = "stop installed mihomo: processes that did not end: " + pid_list_text(left);
        if (!result) message = result.error().message + "; " + message;
        return common::fail(std::move(message));
    }
    return result;
}

}  // namespace tun_service
