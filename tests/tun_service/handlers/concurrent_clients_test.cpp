// Many clients at once against one session: none may see a half-made or half-stopped
// session, and a second start never launches.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "served_connection.hpp"

namespace {

using session_test::exchange;
using session_test::ServedConnection;
using session_test::SessionWorld;
using tun_service_shared::ControllerRequest;
using tun_service_shared::Reply;
using tun_service_shared::StartRequest;
using tun_service_shared::StatusRequest;
using tun_service_shared::VerifyRequest;

constexpr const char* kConfig =
    "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\n  enhanced-mode: fake-ip\n";

TEST(ConcurrentClients, SeeEitherTheWholeSessionOrNone) {
    SessionWorld world;
    world.platform->verify_duration = std::chrono::milliseconds(20);
    const auto service = world.context();
    ServedConnection lifeline(service, world.slot);
    ASSERT_TRUE(lifeline.send(StartRequest{kConfig, std::nullopt}));
    auto started = lifeline.reply();
    ASSERT_TRUE(started && started->pid);
    const std::uint32_t pid = *started->pid;

    std::atomic<bool> stop_requested{false};
    std::atomic<int> problems{0};
    const auto complain = [&](const std::string& what) {
        ADD_FAILURE() << what;
        ++problems;
    };
    const auto gone = [&] {
        return session_test::process_gone(static_cast<pid_t>(pid)) && world.private_files_gone();
    };

    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {  // status: the pid until the stop has completed, then none
            bool seen_none = false;
            while (!stop_requested || !seen_none) {
                auto reply = exchange(service, world.slot, StatusRequest{});
                if (!reply) return complain("status failed: " + reply.error().message);
                if (!reply->pid) {
                    seen_none = true;
                    if (!gone()) complain("status showed no session while the core or its files remain");
                } else if (*reply->pid != pid) {
                    complain("status showed another pid");
                } else if (seen_none) {
                    complain("the session came back");
                }
            }
        });
    }
    clients.emplace_back([&] {  // the start-up watch, polled as the client does
        while (!stop_requested) {
            auto reply = exchange(service, world.slot, ControllerRequest{pid, "/configs"});
            if (!reply) return complain("controller failed: " + reply.error().message);
        }
    });
    clients.emplace_back([&] {
        while (!stop_requested) {
            auto reply = exchange(service, world.slot, VerifyRequest{pid});
            if (!reply) return complain("verify failed: " + reply.error().message);
            if (reply->error && *reply->error != "全局 DNS 尚未就绪" &&
                *reply->error != "TUN session is no longer active") {
                complain("unexpected verify error " + *reply->error);
            }
        }
    });
    // Second starts, which must never launch while one runs. They all finish before the
    // session is ended, so none can arrive after the stop and rightly launch a new one.
    std::thread second_starts([&] {
        for (int i = 0; i < 5; ++i) {
            auto reply = exchange(service, world.slot, StartRequest{kConfig, std::nullopt});
            if (!reply) return complain("start failed: " + reply.error().message);
            if (reply->error != "another TUN session is active") complain("a second start was not refused");
        }
    });

    // Let the clients overlap with the takeover and a successful verify, then end the session.
    ASSERT_TRUE(session_test::eventually([&] {
        auto session = world.session();
        return session && session->verified;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_starts.join();
    stop_requested = true;
    lifeline.close();
    (void)lifeline.finish();
    for (auto& client : clients) client.join();

    EXPECT_EQ(problems, 0);
    EXPECT_TRUE(gone());
    EXPECT_FALSE(world.session());
    // Exactly one takeover happened: concurrent "/configs" answers never published twice.
    EXPECT_EQ(world.platform->count("apply"), 1);
}

}  // namespace
