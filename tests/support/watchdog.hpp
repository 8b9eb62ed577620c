// Watchdog: turns a test that blocks into a failure within its own time, instead of one that
// sits out ctest's time-out. A test of something that can block (a read, an accept, a wait for
// a child, a join) arms one around the part that can block. When that part has not ended by
// the limit, the watchdog writes which test and which part were stuck to standard error and
// ends the whole test process with a failing status: a blocked system call cannot be
// interrupted from outside, and the process is the unit ctest runs.
//
// It never signals anything and does nothing once disarmed (destroyed) in time. A forked
// child does not inherit the watchdog's thread, so only the test process itself is watched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit, std::string what = "the test");
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;
};

// Runs `work` under a watchdog of `limit` and returns what it returns.
template <typename Work>
decltype(auto) within(std::chrono::milliseconds limit, std::string what, Work&& work) {
    Watchdog watchdog(limit, std::move(what));
    return std::forward<Work>(work)();
}

}  // namespace test_support
