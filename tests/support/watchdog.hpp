// Watchdogs for tests of calls that could block, so that a regression fails in seconds
// instead of sitting out ctest's time-out. When the watched part has not ended by its limit,
// a line naming the test and the part goes to standard error and the whole test process ends
// with a failing status at once: a blocked system call or thread cannot be cancelled, so
// nothing else could carry on safely, and the process is the unit ctest runs.
//
// Two shapes: within() runs one call on a thread of its own and waits a bounded time for it;
// a Watchdog object watches whatever its scope does on the test's own thread (a fixture
// member watches the fixture's whole life). Neither signals anything, and a Watchdog does
// nothing once destroyed in time. A forked child does not inherit the watching thread, so
// only the test process itself is watched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

template <typename Work>
auto within(std::chrono::milliseconds limit, const std::string& what, Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto outcome = task.get_future();
    std::thread runner(std::move(task));
    if (outcome.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: %s still blocked after %lld ms\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    return outcome.get();
}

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

}  // namespace test_support
