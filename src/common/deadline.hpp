// Deadlines as instants on a monotonic clock that does not count time the machine sleeps:
// CLOCK_UPTIME_RAW on macOS (whose CLOCK_MONOTONIC, and so steady_clock, does count sleep),
// CLOCK_MONOTONIC elsewhere (which on Linux does not). Wall-clock changes never move a
// deadline, and a laptop waking from sleep finds its timeouts where they were, not expired.
#pragma once

#include <chrono>

namespace common {

// A std::chrono clock over that system clock, usable wherever the standard library takes a
// clock (condition variables, sleep_until).
struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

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
