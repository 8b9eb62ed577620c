// CoreGuard: a small process that ends the proxy core's process group should the service end
// without stopping its session (SIGTERM, SIGKILL, a crash, any exit). The core leads a group
// of its own, so the system's cleanup of the service's own group (launchd's, a terminal's)
// no longer reaches it; the guard does.
//
// The guard is forked from the service and joins the core's group (which keeps the group's
// id from being handed to anyone else for as long as it lives). It closes every descriptor
// but the read end of a pipe whose write end only the service holds, blocks every signal it
// can, and waits. When the service is gone, in whatever way, the pipe reports its end: the
// guard sends SIGTERM to the group, waits the grace and sends SIGKILL, which ends the guard
// as well. Between fork and its end it makes only async-signal-safe calls.
//
// The service's own stop disarms the guard first (it is killed and reaped) and then ends the
// group itself; the next start-up remains the repair for whatever no guard covered (a guard
// that could not be started, a service killed between the spawn and the guard).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"

namespace tun_service {

class CoreGuard {
public:
    CoreGuard() = default;

    // Guards the group `group` (the core's pid; the core must lead it). An inactive guard when
    // the process cannot be started or the group is already gone.
    static CoreGuard start(pid_t group, std::chrono::milliseconds grace);

    bool active() const { return process_.has_value(); }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    // Kills and reaps the guard, then lets go of the pipe, in this order so that the guard
    // never takes the pipe's end for the service's. Safe to call more than once; also run
    // when the guard is destroyed.
    void disarm();

    CoreGuard(CoreGuard&& other) noexcept;
    CoreGuard& operator=(CoreGuard&& other) noexcept;
    CoreGuard(const CoreGuard&) = delete;
    CoreGuard& operator=(const CoreGuard&) = delete;
    ~CoreGuard() { disarm(); }

private:
    common::UniqueFd service_end_;
    std::optional<common::ChildProcess> process_;
};

}  // namespace tun_service
