// A meter of the time threads spend asleep: this program's own nanosleep, clock_nanosleep and
// poll stand in front of the C library's (the executable exports them, so the standard
// library's sleeps come here too) and, on threads that asked to be counted, add up the time
// spent in each. A sleep counts whole; a poll counts as asleep only when it ended by its time
// limit (a zero limit is only a look), and as waiting for an event otherwise. Other threads pass straight through.
#pragma once

#include <cstdint>

namespace bench {

struct SleepTally {
    std::uint64_t asleep_ns = 0;       // sleeps and polls that ran to their time limit
    std::uint64_t sleeps = 0;          // how many of those
    std::uint64_t event_wait_ns = 0;   // polls that an event ended
    std::uint64_t event_waits = 0;

    SleepTally operator-(const SleepTally& earlier) const {
        return {asleep_ns - earlier.asleep_ns, sleeps - earlier.sleeps, event_wait_ns - earlier.event_wait_ns,
                event_waits - earlier.event_waits};
    }
};

// Counts this thread's sleeps from now on (a thread's own choice; new threads are not counted).
void count_this_thread();

// The sum over every counted thread so far.
SleepTally sleep_tally();

// The instant of the latest SIGTERM sent to a process group by a counted thread, in
// nanoseconds of CLOCK_MONOTONIC (0: none yet).
std::uint64_t last_group_term_ns();

std::uint64_t monotonic_ns();

}  // namespace bench
