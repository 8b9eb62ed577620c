#include "sleep_meter.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

namespace bench {

namespace {

thread_local bool counted = false;
std::atomic<std::uint64_t> asleep_ns{0}, sleeps{0}, event_wait_ns{0}, event_waits{0}, group_term_ns{0};

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void add_sleep(std::uint64_t began) {
    asleep_ns += monotonic_ns() - began;
    ++sleeps;
}

}  // namespace

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void count_this_thread() { counted = true; }

SleepTally sleep_tally() { return {asleep_ns.load(), sleeps.load(), event_wait_ns.load(), event_waits.load()}; }

std::uint64_t last_group_term_ns() { return group_term_ns.load(); }

}  // namespace bench

extern "C" {

int nanosleep(const timespec* request, timespec* remaining) {
    static const auto next = bench::real<int (*)(const timespec*, timespec*)>("nanosleep");
    if (!bench::counted) return next(request, remaining);
    const auto began = bench::monotonic_ns();
    const int result = next(request, remaining);
    bench::add_sleep(began);
    return result;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    static const auto next =
        bench::real<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
    if (!bench::counted) return next(clock, flags, request, remaining);
    const auto began = bench::monotonic_ns();
    const int result = next(clock, flags, request, remaining);
    bench::add_sleep(began);
    return result;
}

int poll(pollfd* descriptors, nfds_t count, int timeout) {
    static const auto next = bench::real<int (*)(pollfd*, nfds_t, int)>("poll");
    if (!bench::counted) return next(descriptors, count, timeout);
    const auto began = bench::monotonic_ns();
    const int result = next(descriptors, count, timeout);
    if (result == 0) {
        if (timeout != 0) bench::add_sleep(began);  // a zero time-out is a look, not a sleep
    } else if (result > 0) {
        bench::event_wait_ns += bench::monotonic_ns() - began;
        ++bench::event_waits;
    }
    return result;
}

// Only looked at, to time the core's exit from the stop's SIGTERM.
int kill(pid_t pid, int signal_number) {
    static const auto next = bench::real<int (*)(pid_t, int)>("kill");
    if (bench::counted && signal_number == SIGTERM && pid < -1) bench::group_term_ns = bench::monotonic_ns();
    return next(pid, signal_number);
}

}  // extern "C"
