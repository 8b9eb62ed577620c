// The termination watch in a child process of its own (a SIGTERM there reaches no other test):
// the signal no longer ends the process but makes the watch's descriptor readable, threads
// started after the watch keep it blocked, and a dropped watch ends its thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "tun_service/startup/termination_signal.hpp"

namespace {

bool readable_within(int fd, int milliseconds) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, milliseconds) == 1;
}

bool blocks_sigterm() {
    sigset_t mask;
    return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGTERM) == 1;
}

// The child's steps; its exit status names the first that failed.
int child_steps() {
    {
        auto idle = tun_service::TerminationWatch::start();
        if (!idle) return 10;
        // Dropped with no signal ever sent: the destructor must not wait for one.
    }
    auto watch = tun_service::TerminationWatch::start();
    if (!watch) return 11;
    if (readable_within((*watch)->readable(), 0)) return 12;
    bool later_thread_blocks = false;
    std::thread([&] { later_thread_blocks = blocks_sigterm(); }).join();
    if (!later_thread_blocks) return 13;
    ::kill(::getpid(), SIGTERM);
    if (!readable_within((*watch)->readable(), 3000)) return 14;
    ::kill(::getpid(), SIGTERM);  // a second one changes nothing
    watch->reset();
    return 0;
}

TEST(TerminationWatch, SigtermBecomesAReadableDescriptorInsteadOfAnEnd) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);  // the child's own watchdog: a hang there ends it with SIGALRM
        ::_exit(child_steps());
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = session_test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                std::chrono::seconds(12));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

}  // namespace
