// A session that is never verified is rolled back 20 seconds after its launch.
#include <gtest/gtest.h>

#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(RollbackTest, UnverifiedSessionIsRolledBackAfterTwentySeconds) {
    reset_sandbox();
    seed_sample_network();
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;

    const auto launched = std::chrono::steady_clock::now();
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
    ASSERT_TRUE(temporary_dns_published());

    auto reply = tun_service_shared::read_reply(session->lifeline.get());
    const auto elapsed = std::chrono::steady_clock::now() - launched;
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->error, "全局网络启动验证超时，已恢复原网络设置");
    EXPECT_GE(elapsed, 19s);
    // The lifeline looks every 200 ms and the stop takes a moment; a loaded machine adds more.
    EXPECT_LE(elapsed, 28s);
    EXPECT_FALSE(temporary_dns_published());
    EXPECT_FALSE(process_alive(static_cast<pid_t>(session->pid)));
}

}  // namespace
}  // namespace e2e
