// The record of the running core: written at launch, removed by the stop, and at start-up
// the one thing that lets a leftover core be stopped, and only that core.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
    // `program` is a copy of the shell, or the shell itself; `own_group` makes the child lead
    // a group of its own, as the service starts its core.
    explicit Child(const char* command, bool own_group = false, const char* program = "/bin/sh") {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (own_group) ::setpgid(0, 0);
            ::execl(program, "sh", "-c", command, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (own_group) ::setpgid(pid_, pid_);  // whichever runs first, the group is there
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

        ASSERT_TRUE(tun_service::stop_leftover_core(world.context().run_directory, world.file("mihomo")));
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
    EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid.partial")));
    ASSERT_TRUE(tun_service::stop_session(*session));
    EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid")));
}

// The installed core binary, as a copy of the shell: a process running it is a leftover core.
std::string install_core(const session_test::SessionWorld& world) {
    const std::string core = world.file("mihomo");
    std::filesystem::copy_file("/bin/sh", core);
    std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    return core;
}

// A leftover core in its own group, with a child of its own whose pid it writes down.
struct LeftoverCore {
    Child core;
    pid_t child = 0;

    // `command` runs in the run directory and writes the child's pid to "child.pid".
    LeftoverCore(const session_test::SessionWorld& world, const std::string& program, const std::string& command)
        : core(("cd '" + world.run_dir.path() + "'; " + command).c_str(), true, program.c_str()) {
        const std::string pid_file = world.file("child.pid");
        (void)session_test::eventually([&] { return !test_support::read_file(pid_file).empty(); });
        child = static_cast<pid_t>(std::atoi(test_support::read_file(pid_file).c_str()));
    }
};

TEST(CoreRecord, StartUpEndsACoreTheRecordMissesAndItsGroup) {
    struct Case {
        const char* name;
        const char* record;  // at "mihomo.pid"; nullptr: none
        const char* partial; // at "mihomo.pid.partial"; nullptr: none
        const char* command;
    };
    const std::vector<Case> cases = {
        {"no record", nullptr, nullptr, "sleep 30 & echo $! > child.pid; wait"},
        {"an empty record", "", nullptr, "sleep 30 & echo $! > child.pid; wait"},
        {"a record cut short", nullptr, "12", "sleep 30 & echo $! > child.pid; wait"},
        {"a foreign record", "not a record\n", nullptr, "sleep 30 & echo $! > child.pid; wait"},
        {"a core whose child ignores SIGTERM", nullptr, nullptr,
         "sh -c 'trap \"\" TERM; echo $$ > child.pid; while :; do sleep 0.05; done' & wait"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        session_test::SessionWorld world;
        const std::string core_program = install_core(world);
        LeftoverCore leftover(world, core_program, test_case.command);
        ASSERT_GT(leftover.child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let a trap be set
        if (test_case.record) world.run_dir.write("mihomo.pid", test_case.record);
        if (test_case.partial) world.run_dir.write("mihomo.pid.partial", test_case.partial);
        // A process of another program is no core, even in the same run directory.
        Child bystander("exec sleep 30", true);

        ASSERT_TRUE(tun_service::stop_leftover_core(world.context().run_directory, core_program));
        EXPECT_NE(leftover.core.ended_by(), 0);
        EXPECT_TRUE(session_test::eventually([&] { return session_test::process_ended(leftover.child); }));
        EXPECT_TRUE(tun_service::running_process(bystander.pid()));
        EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid")));
        EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid.partial")));
    }
}

TEST(CoreRecord, StartUpEndsWhatARecordedCoreThatDiedLeftInItsGroup) {
    session_test::SessionWorld world;
    // The core's child outlives it, as one that ignores the closed log would.
    LeftoverCore leftover(world, "/bin/sh", "sleep 30 & echo $! > child.pid; exec sleep 30");
    auto identity = tun_service::running_process(leftover.core.pid());
    ASSERT_TRUE(identity);
    world.run_dir.write("mihomo.pid", tun_service::core_record_text(*identity));
    ::kill(leftover.core.pid(), SIGKILL);
    ASSERT_EQ(leftover.core.ended_by(), SIGKILL);  // reaped: only its child holds the group
    ASSERT_TRUE(tun_service::running_process(leftover.child));

    ASSERT_TRUE(tun_service::stop_leftover_core(world.context().run_directory, world.file("mihomo")));
    EXPECT_TRUE(session_test::eventually([&] { return session_test::process_ended(leftover.child); }));
}

TEST(CoreRecord, WhateverSitsAtTheRecordsNamesIsClearedOrRefusedClearly) {
    struct Case {
        const char* name;
        std::function<void(const session_test::SessionWorld&)> plant;
        const char* error;  // nullptr: start-up goes on with both names cleared
    };
    const std::vector<Case> cases = {
        {"an empty directory", [](const auto& world) { ::mkdir(world.file("mihomo.pid").c_str(), 0700); }, nullptr},
        {"a FIFO", [](const auto& world) { ::mkfifo(world.file("mihomo.pid").c_str(), 0600); }, nullptr},
        {"a link to a record",
         [](const auto& world) {
             world.run_dir.write("elsewhere", "1 1\n");
             ::symlink(world.file("elsewhere").c_str(), world.file("mihomo.pid").c_str());
         },
         nullptr},
        {"a directory with something in it",
         [](const auto& world) {
             ::mkdir(world.file("mihomo.pid").c_str(), 0700);
             world.run_dir.write("mihomo.pid/inside", "x");
         },
         "clear TUN core record mihomo.pid: "},
        {"a temporary name that is a full directory",
         [](const auto& world) {
             ::mkdir(world.file("mihomo.pid.partial").c_str(), 0700);
             world.run_dir.write("mihomo.pid.partial/inside", "x");
         },
         "clear TUN core record mihomo.pid.partial: "},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        session_test::SessionWorld world;
        test_case.plant(world);
        auto cleared = tun_service::stop_leftover_core(world.context().run_directory, world.file("mihomo"));
        if (test_case.error) {
            ASSERT_FALSE(cleared);
            EXPECT_TRUE(cleared.error().message.starts_with(test_case.error)) << cleared.error().message;
        } else {
            ASSERT_TRUE(cleared) << cleared.error().message;
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(world.file("mihomo.pid"))));
        }
        if (test_support::file_exists(world.file("elsewhere"))) EXPECT_EQ(test_support::read_file(world.file("elsewhere")), "1 1\n");
    }
}

TEST(CoreRecord, ALaunchWhoseRecordCannotBeWrittenRunsNoCore) {
    session_test::SessionWorld world;
    // Planted after start-up: the rename cannot replace a directory.
    ::mkdir(world.file("mihomo.pid").c_str(), 0700);
    std::unique_lock lock(world.slot->mutex);
    auto session = tun_service::launch_session(std::nullopt, world.context(), "{}", lock, world.slot);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().message.starts_with("record TUN proxy core: ")) << session.error().message;
    EXPECT_FALSE(world.slot->session);
    EXPECT_FALSE(test_support::file_exists(world.file("mihomo.pid.partial")));
}

}  // namespace
