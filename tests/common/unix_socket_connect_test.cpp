// A connect that a signal interrupts is not a failure: it completes once the listener takes
// the connection. A blocking Unix-socket connect waits while the listener's backlog is full,
// which is where a signal can land in the middle of it.
#include "common/unix_socket.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};

void count_interruption(int) { interruptions.fetch_add(1); }

// Installs a handler without SA_RESTART for the test's lifetime, so a blocked call returns
// EINTR instead of being restarted by the kernel.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

TEST(UnixSocket, AConnectInterruptedBySignalsCompletesOnceTheListenerAccepts) {
    const test_support::Watchdog watchdog(2s, "an interrupted connect");
    test_support::TempDir dir;
    const std::string path = dir.file("s");
    // Backlog 0: one pending connection fills the queue, so the next connect waits.
    auto listener = common::listen_unix(path, 0);
    ASSERT_TRUE(listener);
    auto waiting = common::connect_unix(path);
    ASSERT_TRUE(waiting);

    const InterruptingSignal handler;
    interruptions = 0;
    std::expected<common::UniqueFd, int> connected = std::unexpected(0);
    std::atomic<bool> returned{false};
    std::thread connecting([&] {
        connected = common::connect_unix(path);
        returned = true;
    });
    // Several signals while the connect waits for room in the queue, each one handled before
    // the next is sent, so none merges with another.
    for (int sent = 1; sent <= 5; ++sent) {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(connecting.native_handle(), SIGUSR1);
        while (interruptions.load() < sent && !returned.load()) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "the connect gave up while the queue was still full";

    // Room in the queue: the waiting connect goes through and is the next one accepted.
    auto first = common::accept_unix(listener->get());
    ASSERT_TRUE(first);
    auto second = common::accept_unix(listener->get());
    ASSERT_TRUE(second);
    connecting.join();
    ASSERT_TRUE(connected) << "connect failed with errno " << connected.error();
    ASSERT_EQ(::write(connected->get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(second->get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
