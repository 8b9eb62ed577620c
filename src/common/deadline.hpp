// Deadlines as instants on the monotonic clock. Wall-clock changes never move a deadline;
// on Linux steady_clock is CLOCK_MONOTONIC, which like the macOS uptime clock does not
// count time the machine sleeps.
#pragma once

#include <chrono>

namespace common {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

inline Instant now() { return MonotonicClock::now(); }

inline Instant deadline_after(MonotonicClock::duration timeout) { return now() + timeout; }

inline bool has_passed(Instant deadline) { return now() >= deadline; }

// Zero once the deadline has passed.
inline MonotonicClock::duration time_left(Instant deadline) {
    const auto left = deadline - now();
    return left > MonotonicClock::duration::zero() ? left : MonotonicClock::duration::zero();
}

// Sleeps for `pause`, or less when the deadline comes first.
void sleep_until_sooner(MonotonicClock::duration pause, Instant deadline);

}  // namespace common
