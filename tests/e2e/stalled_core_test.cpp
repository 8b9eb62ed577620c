// A core that stops accepting on its controller socket holds nothing of the service: every
// `controller` request is answered within the relay's deadline (its connect included, once the
// core's queue is full), `status` is served all along, and the stop leaves nothing of the core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The relay's deadline (750 ms) plus room for the request's own connection and a loaded
// machine; a relay blocked in connect would take as long as the core stalls.
constexpr auto kAnswerBound = 2500ms;
constexpr int kRequests = 100;
// Requests in flight at once: well under the service's connection bound, so every one is served.
constexpr int kAtOnce = 20;

struct Answer {
    bool replied = false;
    std::optional<std::string> error;
    std::chrono::steady_clock::duration took{};
};

Answer timed(const tun_service_shared::Request& request) {
    Answer answer;
    const auto begin = std::chrono::steady_clock::now();
    auto connection = connect_as(kOwnerUid, 5s);
    if (connection && tun_service_shared::write_request(connection->get(), request)) {
        auto reply = tun_service_shared::read_reply(connection->get());
        answer.replied = reply.has_value();
        if (reply) answer.error = reply->error;
    }
    answer.took = std::chrono::steady_clock::now() - begin;
    return answer;
}

class StalledCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
        auto started = Daemon::start();
        ASSERT_TRUE(started) << started.error().message;
        daemon_ = std::move(*started);
    }

    Daemon daemon_;
};

TEST_F(StalledCoreTest, ControllerRequestsAreAnsweredInTimeAndStatusIsServedThroughout) {
    write_text(kScenarioFile, "controller-stall-after=0\n");
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    const std::uint32_t pid = session->pid;
    ASSERT_TRUE(eventually([] { return file_exists(kRunDir + "/controller.sock"); }, 5s));

    std::atomic<bool> done{false};
    std::mutex status_mutex;
    std::vector<Answer> statuses;
    std::thread status_loop([&] {
        while (!done) {
            Answer answer = timed(tun_service_shared::StatusRequest{});
            std::lock_guard lock(status_mutex);
            statuses.push_back(answer);
        }
    });

    std::vector<Answer> answers(kRequests);
    for (int first = 0; first < kRequests; first += kAtOnce) {
        std::vector<std::thread> round;
        for (int i = first; i < first + kAtOnce && i < kRequests; ++i) {
            round.emplace_back([&, i] { answers[i] = timed(tun_service_shared::ControllerRequest{pid, "/configs"}); });
        }
        for (auto& request : round) request.join();
    }
    done = true;
    status_loop.join();

    int refused_at_connect = 0;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        const Answer& answer = answers[i];
        ASSERT_TRUE(answer.replied);
        ASSERT_TRUE(answer.error);
        EXPECT_TRUE(answer.error->starts_with("read TUN controller: ") ||
                    answer.error->starts_with("connect private TUN controller: "))
            << *answer.error;
        refused_at_connect += answer.error->starts_with("connect private TUN controller: ") ? 1 : 0;
        EXPECT_LT(answer.took, kAnswerBound);
    }
    // The core's queue filled up: the later requests met the connect that used to block.
    EXPECT_GT(refused_at_connect, 0);
    ASSERT_FALSE(statuses.empty());
    for (const Answer& status : statuses) {
        EXPECT_TRUE(status.replied);
        EXPECT_EQ(status.error, std::nullopt);
        EXPECT_LT(status.took, kAnswerBound);
    }

    const char stop = 0;
    ASSERT_EQ(::write(session->lifeline.get(), &stop, 1), 1);
    auto final_reply = tun_service_shared::read_reply(session->lifeline.get());
    ASSERT_TRUE(final_reply) << final_reply.error().message;
    EXPECT_EQ(final_reply->error, std::nullopt);
    EXPECT_FALSE(process_alive(static_cast<pid_t>(pid)));
    for (const char* file : {"session.json", "controller.sock", "mihomo.log"}) {
        EXPECT_FALSE(file_exists(kRunDir + "/" + file)) << file;
    }
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
}

}  // namespace
}  // namespace e2e
