// The pump's stop is bounded even while a process the core left behind keeps writing into the
// pipe: it copies for a short while and then ends, whatever is still coming. What came before
// the stop, or is waiting in the pipe when it comes, is in the log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "support/same_text.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "tun_service/session/log_pump.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCap = 1024 * 1024;

common::UniqueFd open_log(const std::string& path) {
    return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// The readers below stand in for the pipe. A reader is a plain function, so what it counts and
// hands out lives here; one test at a time uses them.
std::atomic<std::size_t> reads{0};

// A pipe that never runs dry: every read fills the whole buffer. No real writer outpaces the
// pump, so only this shows that a stop's drain looks at its deadline between reads.
ssize_t endless_pipe(int, void* buffer, std::size_t size) {
    std::memset(buffer, 'x', size);
    ++reads;
    return static_cast<ssize_t>(size);
}

// A pipe that hands out `script` in turn and is quiet ("would block") from then on. A step
// with an error number is a failed read.
struct Step {
    std::string bytes;  // at most one chunk
    int error = 0;
};
std::vector<Step> script;

ssize_t scripted_pipe(int, void* buffer, std::size_t size) {
    const std::size_t at = reads;
    if (at >= script.size()) {
        errno = EAGAIN;
        return -1;
    }
    const Step& step = script[at];
    ++reads;
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    const std::size_t n = std::min(size, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    return static_cast<ssize_t>(n);
}

void wait_for_reads(std::size_t count) {
    while (reads < count) std::this_thread::sleep_for(1ms);
}

std::string piece(char fill, std::size_t length) { return std::string(length - 1, fill) + "\n"; }

TEST(LogPumpStop, EndsWhileThePipeNeverRunsDry) {
    const test_support::Watchdog watchdog(2s, "a stop while the pipe never runs dry");
    reads = 0;
    test_support::TempDir dir;
    auto started = tun_service::LogPump::start(open_log(dir.file("mihomo.log")), kCap, endless_pipe);
    ASSERT_TRUE(started) << started.error().message;
    wait_for_reads(4);  // the flood is under way

    const auto begin = std::chrono::steady_clock::now();
    started->pump->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(LogPumpStop, KeepsWhatCameBeforeTheStopAndEndsAtOnceOnAQuietPipe) {
    const Step interrupted{"", EINTR};
    const Step quiet{"", EAGAIN};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool read_before_stop;  // otherwise the stop comes at once and its drain copies them
    };
    const Case cases[] = {
        // A quiet spell and an interrupted read in the middle: what follows still arrives.
        {"read before the stop",
         {{piece('a', 1007)}, {piece('b', tun_service::kLogPumpChunk)}, quiet, {piece('c', 3)}, interrupted,
          {piece('d', 20000)}},
         true},
        // The stop's drain goes on through an interrupted read and ends only when the pipe is
        // quiet.
        {"still in the pipe at the stop",
         {{piece('a', tun_service::kLogPumpChunk)}, {piece('b', 5)}, interrupted, {piece('c', 40000)},
          {piece('d', tun_service::kLogPumpChunk)}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::Watchdog watchdog(2s, std::string("a stop on a quiet pipe, ") + c.name);
        std::string expected;
        for (const Step& step : c.steps) expected += step.bytes;
        script = c.steps;
        reads = 0;
        test_support::TempDir dir;
        const std::string path = dir.file("mihomo.log");
        auto started = tun_service::LogPump::start(open_log(path), kCap, scripted_pipe);
        ASSERT_TRUE(started) << started.error().message;
        if (c.read_before_stop) wait_for_reads(script.size());

        const auto begin = std::chrono::steady_clock::now();
        started->pump->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        EXPECT_EQ(reads, script.size());
        EXPECT_SAME_TEXT(test_support::read_file(path), expected);
    }
}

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
