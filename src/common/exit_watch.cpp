#include "common/exit_watch.hpp"

#include <poll.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace common {

namespace {

// poll counts whole milliseconds; rounding up keeps a short wait from turning into a spin of
// zero-length polls just before a deadline.
int poll_milliseconds(MonotonicClock::duration timeout) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (ms <= 0) return 0;
    return ms > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(ms);
}

}  // namespace

Woken wait_for_exit_or_input(std::span<const ExitWatch> watches, int input, MonotonicClock::duration timeout) {
    const Instant until = now() + timeout;
    if (watches.empty() && input < 0) {
        sleep_until_sooner(timeout, until);
        return Woken::TimedOut;
    }
    std::vector<pollfd> watched;
    watched.reserve(watches.size() + 1);
    for (const ExitWatch& watch : watches) watched.push_back({watch.fd(), POLLIN, 0});
    if (input >= 0) watched.push_back({input, POLLIN, 0});
    for (;;) {
        const int ready = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), poll_milliseconds(time_left(until)));
        if (ready > 0) return Woken::Event;
        if (ready == 0) {
            // poll may end a hair early against this clock; the caller's deadline decides.
            return Woken::TimedOut;
        }
        if (errno == EINTR && !has_passed(until)) continue;
        if (errno != EINTR) {
            // Nothing better can be done than to wait as the fallback would.
            sleep_until_sooner(timeout, until);
        }
        return Woken::TimedOut;
    }
}

}  // namespace common
