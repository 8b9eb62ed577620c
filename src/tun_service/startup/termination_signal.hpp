// TerminationWatch: SIGTERM (launchd's bootout, `launchctl kill TERM`, a shutdown) taken as a
// request to end the service in order.
//
// start() blocks SIGTERM in the calling thread, which must be the main thread before any other
// thread exists, so that every thread inherits the mask: the signal never interrupts a call
// anywhere and no handler runs, so no signal-unsafe work can. A thread of the watch's own takes
// the signal with sigwait and makes readable() readable (it stays so); the accept loop polls it
// beside the listener. Children start with a clean mask and default dispositions (the spawn
// code sees to that), so the core still ends on the SIGTERM of the stop. SIGKILL cannot be
// taken and stays the abrupt end that the next start-up repairs.
//
// Dropping the watch wakes its thread and joins it; SIGTERM stays blocked.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/client_error.hpp"
#include "common/close_on_exec.hpp"

namespace tun_service {

class TerminationWatch {
public:
    static common::Result<std::unique_ptr<TerminationWatch>> start();

    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;
    ~TerminationWatch();

    // Readable once SIGTERM has arrived.
    int readable() const { return pipe_.read_end.get(); }

private:
    explicit TerminationWatch(common::PipeEnds pipe) : pipe_(std::move(pipe)) {}
    void watch();

    common::PipeEnds pipe_;
    std::atomic<bool> dropping_{false};
    std::thread thread_;
};

}  // namespace tun_service
