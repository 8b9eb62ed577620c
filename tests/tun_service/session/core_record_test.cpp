// The record of the running core: written at launch, removed by the stop, and at start-up
// the one thing that lets a leftover core be stopped, and only that core.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tun_service/session/core_record.hpp"
#include "tun_service/session/launch_session.hpp"
#include "tun_service/session/stop_session.hpp"

namespace {

using tun_service::CoreIdentity;

// A child of the test that runs a shell command; reaped and killed on destruction.
class Child {
public:
    explicit Child(const char* command) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it, once it has ended within two seconds; 0 otherwise.
    int ended_by() {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
};

TEST(CoreRecord, TextRoundTripsAndAnythingElseIsNoRecord) {
    const CoreIdentity core{4242, 987654321};
    EXPECT_EQ(tun_service::core_record_text(core), "4242 987654321\n");
    EXPECT_EQ(tun_service::parse_core_record("4242 987654321\n"), core);
    for (const char* text : {"", "4242\n", "4242 987654321", "0 5\n", "-3 5\n", "42 x\n", "42  5\n", "42 5 6\n",
                             " 42 5\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tun_service::parse_core_record(text), std::nullopt);
    }
}

TEST(CoreRecord, ALiveProcessHasAStableIdentityAndAnEndedOneHasNone) {
    Child child("exec sleep 30");
    auto first = tun_service::running_process(child.pid());
    ASSERT_TRUE(first);
    EXPECT_EQ(tun_service::running_process(child.pid()), first);
    ::kill(child.pid(), SIGKILL);
    // Not yet reaped: a zombie is no process to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tun_service::running_process(child.pid()), std::nullopt);
}

TEST(CoreRecord, StartUpStopsTheRecordedCoreAndOnlyIt) {
    struct Case {
        const char* name;
        const char* command;
        bool same_start_time;
        int ended_by;  // 0: still running afterwards
    };
    const std::vector<Case> cases = {
        {"the core", "exec sleep 30", true, SIGTERM},
        {"a core that ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", true, SIGKILL},
        {"another process under a reused pid", "exec sleep 30", false, 0},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        session_test::SessionWorld world;
        Child child(test_case.command);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the shell set its trap
        auto identity = tun_service::running_process(child.pid());
        ASSERT_TRUE(identity);
        if (!test_case.same_start_time) identity->start_time += 1;
        world.run_dir.write("mihomo.pid", tun_service::core_record_text(*identity));

        tun_service::stop_leftover_core(world.context().run_directory);
        EXPECT_EQ(child.ended_by(), test_case.ended_by);
        EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid")));
    }
}

TEST(CoreRecord, TheLaunchWritesItAndTheStopRemovesIt) {
    session_test::SessionWorld world;
    std::unique_lock lock(world.slot->mutex);
    auto session = tun_service::launch_session(std::nullopt, world.context(), "{}", lock, world.slot);
    lock.unlock();
    ASSERT_TRUE(session) << session.error().message;
    const auto recorded = tun_service::parse_core_record(test_support::read_file(world.file("mihomo.pid")));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->pid, session->child.pid());
    EXPECT_EQ(tun_service::running_process(session->child.pid()), recorded);
    ASSERT_TRUE(tun_service::stop_session(*session));
    EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid")));
}

}  // namespace
