// The daemon under pressure from its own side: a storm of idle connections under a lowered
// descriptor limit, and a daemon killed mid-session whose core must not survive the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <vector>

#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
    }
};

bool status_answered() {
    auto status = request(tun_service_shared::StatusRequest{});
    return status && !status->error;
}

TEST_F(HardeningTest, AStormOfIdleConnectionsUnderALowDescriptorLimitDoesNotEndTheDaemon) {
    // The daemon inherits a soft limit below the connection bound, so the storm runs it out
    // of descriptors rather than into the bound.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 48;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto daemon = Daemon::start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(daemon) << daemon.error().message;

    {
        std::vector<common::UniqueFd> storm;
        for (int i = 0; i < 120; ++i) {
            auto connection = connect_as(kOwnerUid, 2s);
            if (connection) storm.push_back(std::move(*connection));
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(process_alive(daemon->pid()));
    }
    // Once the storm is gone the daemon serves again, sessions included.
    EXPECT_TRUE(eventually(status_answered, 10s));
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(wait_until_ready(session->pid), std::nullopt);
    EXPECT_TRUE(process_alive(daemon->pid()));
}

TEST_F(HardeningTest, ACoreLeftByAKilledDaemonIsStoppedByTheNextStartUp) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
    const pid_t orphan = static_cast<pid_t>(session->pid);

    daemon->kill();
    // The core's guard may already be ending it (it follows the daemon within its grace); an
    // orphan that the guard could not reach is the start-up repair's (leftover_core_test.cpp).
    // Either way the restarted daemon serves with no earlier core running: one core, never two.
    auto restarted = Daemon::start();
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_FALSE(process_alive(orphan));
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
    EXPECT_FALSE(file_exists(kRunDir + "/mihomo.pid"));

    session->lifeline.reset();
    auto again = start_session(sample_config());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(wait_until_ready(again->pid), std::nullopt);
    EXPECT_NE(static_cast<pid_t>(again->pid), orphan);
}

}  // namespace
}  // namespace e2e
