#include "common/deadline.hpp"

#include <time.h>

#include <algorithm>
#include <thread>

namespace common {

MonotonicClock::time_point MonotonicClock::now() noexcept {
#if defined(OSMIRA_HAVE_CLOCK_UPTIME_RAW)
    constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    timespec value{};
    // Cannot fail for a clock the system has and a valid pointer.
    (void)::clock_gettime(kClock, &value);
    return time_point(std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec));
}

void sleep_until_sooner(MonotonicClock::duration pause, Instant deadline) {
    const auto wait = std::min(pause, time_left(deadline));
    // A relative sleep: its length is all that matters here, on whichever clock it is kept.
    if (wait > MonotonicClock::duration::zero()) std::this_thread::sleep_for(wait);
}

}  // namespace common
