#include "common/deadline.hpp"

#include <algorithm>
#include <thread>

namespace common {

void sleep_until_sooner(MonotonicClock::duration pause, Instant deadline) {
    const auto wait = std::min(pause, time_left(deadline));
    if (wait > MonotonicClock::duration::zero()) std::this_thread::sleep_for(wait);
}

}  // namespace common
