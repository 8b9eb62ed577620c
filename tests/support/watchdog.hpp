// A watchdog for tests of calls that could block: the call runs on a thread of its own and
// the test waits a bounded time for it. A call still running then is a hang, which ends the
// test process at once with a line naming it, so a regression fails in seconds instead of
// sitting out ctest's time-out (a blocked thread cannot be cancelled, so nothing else could
// carry on safely).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

}  // namespace test_support
