// The worker pool on its own: workers are reused, run jobs side by side up to their bound,
// hand a job over the bound to the next worker that comes free, leave when idle, and drop a
// job unrun when no thread can be had.
#include <atomic>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "tun_service/startup/connection_workers.hpp"

namespace {

using namespace std::chrono_literals;
// Polls for at most a second: a broken pool fails the test quickly instead of hanging it.
bool eventually(const std::function<bool()>& condition) { return session_test::eventually(condition, 1s); }
using tun_service::ConnectionWorkers;

// Jobs that wait until the test lets them finish.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Waits for open(), at most a few seconds so a broken pool fails instead of hanging.
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, 2s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(ConnectionWorkers, AnIdleWorkerTakesTheNextJob) {
    ConnectionWorkers workers(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(workers.run([&] {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++done;
        }));
        ASSERT_TRUE(eventually([&] { return done == i + 1 && workers.idle() == 1; }));
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(workers.workers(), 1u);
}

TEST(ConnectionWorkers, JobsRunSideBySideUpToTheBoundAndTheNextWaitsForAWorker) {
    constexpr std::size_t kBound = 3;
    ConnectionWorkers workers(kBound);
    Gate first_gate;
    Gate others_gate;
    std::atomic<int> running{0};
    std::atomic<bool> over_ran{false};
    ASSERT_TRUE(workers.run([&] {
        ++running;
        first_gate.pass();
    }));
    for (std::size_t i = 1; i < kBound; ++i) {
        ASSERT_TRUE(workers.run([&] {
            ++running;
            others_gate.pass();
        }));
    }
    // Each job has a worker of its own: none waits for another to finish.
    ASSERT_TRUE(eventually([&] { return running == static_cast<int>(kBound); }));

    ASSERT_TRUE(workers.run([&] { over_ran = true; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(over_ran) << "a job past the bound ran without a worker coming free";
    EXPECT_EQ(workers.workers(), kBound);

    first_gate.open();
    EXPECT_TRUE(eventually([&] { return over_ran.load(); }));
    EXPECT_EQ(workers.workers(), kBound);
    others_gate.open();
    EXPECT_TRUE(eventually([&] { return workers.idle() == kBound; }));
}

TEST(ConnectionWorkers, IdleWorkersLeaveAndNewOnesComeWhenNeeded) {
    ConnectionWorkers workers(4, 50ms);
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.run([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == 3; }));
    EXPECT_TRUE(eventually([&] { return workers.workers() == 0; }));
    ASSERT_TRUE(workers.run([&] { ++done; }));
    EXPECT_TRUE(eventually([&] { return done == 4; }));
}

TEST(ConnectionWorkers, WorkersOutliveThePool) {
    Gate gate;
    std::atomic<bool> finished{false};
    {
        ConnectionWorkers workers(2, 50ms);
        ASSERT_TRUE(workers.run([&] {
            gate.pass();
            finished = true;
        }));
    }
    gate.open();
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(ConnectionWorkers, AJobWithNoThreadToRunItIsDroppedUnrun) {
    // No system maps a stack this large, so the thread cannot be created.
    ConnectionWorkers workers(2, tun_service::kWorkerIdleLifetime, std::size_t{1} << 52);
    auto held = std::make_shared<int>(0);
    bool ran = false;
    EXPECT_FALSE(workers.run([&ran, held] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1) << "the job, and what it holds, is gone";
    EXPECT_EQ(workers.workers(), 0u);
}

}  // namespace
