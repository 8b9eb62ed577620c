// The core record's start time is the one the kernel keeps for the process, so a record names
// one process and no other that later gets the same pid.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tun_service/session/core_record.hpp"

namespace {

using namespace std::chrono_literals;

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot), read without the
// service's code: the fields after the command name, which ends at the line's last ')'.
std::uint64_t kernel_start_time(pid_t pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream after_name(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;  // fields[0] is field 3
    for (std::string field; after_name >> field;) fields.push_back(field);
    return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

// A child named so that a reader splitting at the first ')' or at spaces gets lost; it waits
// until it is killed.
pid_t child_with_awkward_name() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, "a) b (c) 1 2", 0, 0, 0);
        for (;;) ::pause();
    }
    return pid;
}

bool still_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(CoreRecordStartTime, IsTheKernelsStartTimeOfTheProcess) {
    // The test process has been running for a while, so its start time is well past zero.
    const auto self = tun_service::running_process(::getpid());
    ASSERT_TRUE(self);
    EXPECT_NE(kernel_start_time(::getpid()), 0u);
    EXPECT_EQ(self->start_time, kernel_start_time(::getpid()));

    const pid_t child = child_with_awkward_name();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(50ms);  // until the name is set
    const auto named = tun_service::running_process(child);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->start_time, kernel_start_time(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(CoreRecordStartTime, ARecordWithAnotherStartTimeNamesNoProcess) {
    // Zero is what a misread field holds for every process; the recorded pid's process must
    // still be spared, like one whose start time is off by a tick.
    session_test::SessionWorld world;
    const pid_t child = child_with_awkward_name();
    ASSERT_GT(child, 0);
    const std::uint64_t started = kernel_start_time(child);
    for (const std::uint64_t recorded : {std::uint64_t{0}, started + 1}) {
        SCOPED_TRACE(recorded);
        world.run_dir.write("mihomo.pid", tun_service::core_record_text({child, recorded}));
        ASSERT_TRUE(tun_service::stop_leftover_core(world.context().run_directory, world.file("mihomo")));
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(still_running(child)) << "a process the record does not name was stopped";
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
