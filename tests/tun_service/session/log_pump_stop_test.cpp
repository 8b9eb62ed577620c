// The pump's stop is bounded even while a process the core left behind keeps writing into the
// pipe: it copies for a short while and then ends, whatever is still coming.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "tun_service/session/log_pump.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LogPumpStop, ReturnsPromptlyWhileAGrandchildKeepsThePipeBusy) {
    const test_support::Watchdog watchdog(5s, "the test");
    test_support::TempDir dir;
    const std::string log_path = dir.file("mihomo.log");
    auto started = tun_service::LogPump::start(
        common::UniqueFd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), 1024 * 1024);
    ASSERT_TRUE(started) << started.error().message;

    // The "core" leaves grandchildren that keep writing, then exits.
    const std::string pid_file = dir.file("grandchildren");
    common::SpawnRequest core;
    core.program = "/bin/sh";
    core.arguments = {"-c", "for i in 1 2 3; do cat /dev/zero & echo $! >> " + pid_file + "; done; exit 0"};
    core.environment = {{"PATH", "/usr/bin:/bin"}};
    core.standard_output = common::StandardStream::descriptor(started->write_end.get());
    core.standard_error = common::StandardStream::descriptor(started->write_end.get());
    auto child = common::spawn(core);
    ASSERT_TRUE(child);
    started->write_end.reset();
    ASSERT_TRUE(child->wait());
    std::this_thread::sleep_for(100ms);  // the flood is under way

    const auto begin = std::chrono::steady_clock::now();
    started->pump->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    std::istringstream pids(test_support::read_file(pid_file));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
}

}  // namespace
