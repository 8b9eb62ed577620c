// ExitWatch: a descriptor that becomes readable once a given process has ended, so that a wait
// for a process ends when the process does, and shares one poll with a child's output instead
// of sleeping between looks.
//
// Linux gives it with pidfd_open, macOS with a kqueue holding an EVFILT_PROC NOTE_EXIT filter
// (a kqueue with a pending event polls readable). Where the build has neither (the portable
// fallback) no watch is ever made and callers look at the process every poll interval, as they
// must whenever a watch cannot be had. Readiness only tells that the process has ended: the
// status is still collected by waitpid, and no signal is ever involved.
//
// The pid must name the process meant while the watch is opened: an unreaped child of ours
// always does; for another process the caller keeps looking at its own pace as well, since the
// pid may have been given to someone else just before.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>

#include "common/deadline.hpp"
#include "common/unique_fd.hpp"

namespace common {

class ExitWatch {
public:
    // A watch on `pid`; nothing where the system gives none or will not give one now (a process
    // already gone, no descriptors left).
    static std::optional<ExitWatch> open(pid_t pid);

    // True when this build can give watches at all.
    static bool available();

    int fd() const { return fd_.get(); }

private:
    explicit ExitWatch(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What ended a wait.
enum class Woken {
    Event,     // a watched process ended, or the input has bytes or has reached its end
    TimedOut,  // nothing happened within the time given
};

// Waits until one of `watches` reports its process's end, `input` (when not negative) can be
// read without blocking (bytes, its end or an error), or `timeout` has passed. Without a watch
// and without an input this is a plain sleep. A signal does not end the wait early.
Woken wait_for_exit_or_input(std::span<const ExitWatch> watches, int input, MonotonicClock::duration timeout);

}  // namespace common
