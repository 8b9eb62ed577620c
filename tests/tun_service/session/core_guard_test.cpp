// The guard that ends the core's group when the service ends without a stop, and stays out of
// the way of the service's own stop.
#include "tun_service/session/core_guard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tun_service/session/core_record.hpp"

namespace {

using namespace std::chrono_literals;

// A shell leading a group of its own, like the core, with a child that only SIGKILL ends; the
// child's pid goes to `pid_file`.
common::ChildProcess spawn_core_like(const std::string& pid_file) {
    common::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "sh -c 'trap \"\" TERM; echo $$ > " + pid_file + "; while :; do sleep 0.05; done' & wait"};
    request.own_process_group = true;
    auto child = common::spawn(request);
    EXPECT_TRUE(child);
    return std::move(*child);
}

pid_t read_pid(const std::string& path) {
    (void)session_test::eventually([&] { return !test_support::read_file(path).empty(); });
    return static_cast<pid_t>(std::atoi(test_support::read_file(path).c_str()));
}

TEST(CoreGuard, EndsTheGroupWhenTheServiceEndsHoweverItEnds) {
    struct Case {
        const char* name;
        int signal_number;  // 0: the service exits on its own
    };
    const Case cases[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}, {"exited", 0}};
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test_support::TempDir dir;
        int report[2];
        int command[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(command), 0);
        // The service: starts a core-like group and its guard, reports both, and waits.
        const pid_t service = ::fork();
        if (service == 0) {
            ::close(report[0]);
            ::close(command[1]);
            auto core = spawn_core_like(dir.file("child.pid"));
            auto guard = tun_service::CoreGuard::start(core.pid(), 200ms);
            const pid_t pids[2] = {core.pid(), guard.pid()};
            (void)!::write(report[1], pids, sizeof pids);
            char byte = 0;
            (void)!::read(command[0], &byte, 1);
            ::_exit(0);  // no stop: the core and the guard are left to themselves
        }
        ::close(report[1]);
        ::close(command[0]);
        pid_t pids[2] = {0, 0};
        ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
        ::close(report[0]);
        const pid_t core_child = read_pid(dir.file("child.pid"));
        ASSERT_GT(pids[1], 0) << "no guard";
        EXPECT_EQ(::getpgid(pids[1]), pids[0]);

        if (test_case.signal_number != 0) {
            ::kill(service, test_case.signal_number);
        } else {
            const char byte = 1;
            ASSERT_EQ(::write(command[1], &byte, 1), 1);
        }
        ::waitpid(service, nullptr, 0);
        ::close(command[1]);
        for (const pid_t pid : {pids[0], core_child, pids[1]}) {
            EXPECT_TRUE(session_test::eventually([&] { return session_test::process_ended(pid); }, 3s)) << pid;
        }
    }
}

TEST(CoreGuard, ADisarmedGuardIsGoneAndLeavesTheGroupToTheStop) {
    test_support::TempDir dir;
    auto core = spawn_core_like(dir.file("child.pid"));
    const pid_t core_child = read_pid(dir.file("child.pid"));
    auto guard = tun_service::CoreGuard::start(core.pid(), 100ms);
    ASSERT_TRUE(guard.active());
    const pid_t guard_pid = guard.pid();
    EXPECT_EQ(::getpgid(guard_pid), core.pid());

    guard.disarm();
    EXPECT_FALSE(guard.active());
    EXPECT_TRUE(session_test::process_gone(guard_pid));  // killed and reaped
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tun_service::running_process(core.pid()));
    EXPECT_TRUE(tun_service::running_process(core_child));
    ASSERT_TRUE(core.signal_group(SIGKILL));
    EXPECT_TRUE(session_test::eventually([&] { return session_test::process_ended(core_child); }));
}

TEST(CoreGuard, AGroupThatIsGoneGetsNoGuard) {
    common::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "exec sleep 30"};
    request.own_process_group = true;
    auto core = common::spawn(request);
    ASSERT_TRUE(core);
    const pid_t group = core->pid();
    ASSERT_TRUE(core->signal_group(SIGKILL));
    ASSERT_TRUE(core->wait());  // its only member reaped: the group is gone
    EXPECT_FALSE(tun_service::CoreGuard::start(group, 100ms).active());
}

}  // namespace
