#include "common/bounded_child.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using common::BoundedFailure;
using common::BoundedRequest;
using common::ChildDeadline;
using common::DeadlineRule;
using common::OverflowPolicy;
using common::RunEnds;
using Kind = BoundedFailure::Kind;

BoundedRequest shell(const std::string& command, DeadlineRule rule = DeadlineRule::Strict,
                     RunEnds ends = RunEnds::AtExit) {
    BoundedRequest request;
    request.spawn.program = "/bin/sh";
    request.spawn.arguments = {"-c", command};
    request.spawn.environment = {{"PATH", "/usr/bin:/bin"}};
    request.spawn.standard_output = common::StandardStream::pipe();
    request.deadline_rule = rule;
    request.ends = ends;
    return request;
}

double seconds_since(common::Instant start) { return std::chrono::duration<double>(common::now() - start).count(); }

// True when no process with this pid exists any more; a zombie still exists, so this also
// shows that the child was reaped.
bool process_gone(const std::string& pid_text) {
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string first_line(const std::string& path) {
    const std::string text = test_support::read_file(path);
    return text.substr(0, text.find('\n'));
}

TEST(RunBounded, AFloodEndsAtTheDeadlineOrTheLimitNeverLater) {
    const test_support::Watchdog watchdog(std::chrono::seconds(8), "the test");
    // `cat /dev/zero` refills the pipe about as fast as it is read; on a loaded machine a
    // drain that waited for "would block" before looking at the clock ran for many seconds.
    struct Case {
        const char* name;
        OverflowPolicy policy;
        std::size_t limit;
        DeadlineRule rule;
        RunEnds ends;
        bool grandchild;  // the child exits soon and leaves a grandchild flooding the pipe
    };
    const Case cases[] = {
        {"discard, strict", OverflowPolicy::DiscardPastLimit, 4096, DeadlineRule::Strict, RunEnds::AtExit, false},
        {"discard, exit first", OverflowPolicy::DiscardPastLimit, 4096, DeadlineRule::ExitFirst, RunEnds::AtExit, false},
        {"discard, end of output", OverflowPolicy::DiscardPastLimit, 4096, DeadlineRule::Strict, RunEnds::AtEndOfOutput,
         false},
        {"discard, flooding grandchild", OverflowPolicy::DiscardPastLimit, 4096, DeadlineRule::ExitFirst,
         RunEnds::AtExit, true},
        // Refused output usually ends the run at the limit first; either way never past the deadline.
        {"refuse, a limit the flood may not reach in time", OverflowPolicy::Refuse, 16 * 1024 * 1024,
         DeadlineRule::Strict, RunEnds::AtEndOfOutput, false},
        {"refuse, flooding grandchild", OverflowPolicy::Refuse, 16 * 1024 * 1024, DeadlineRule::ExitFirst,
         RunEnds::AtExit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string pid_file = dir.file("pid");
        const std::string command = c.grandchild ? "cat /dev/zero & echo $! > " + pid_file + "; sleep 0.1; exit 0"
                                                 : "echo $$ > " + pid_file + "; exec cat /dev/zero";
        const auto start = common::now();
        const auto result = common::run_bounded(shell(command, c.rule, c.ends), ChildDeadline::after_start(300ms),
                                                c.limit, c.policy);
        const double took = seconds_since(start);
        EXPECT_LT(took, 2.0);
        if (c.grandchild) {
            // Whether the last drain after the child's exit found the pipe empty for a moment
            // (success) or full until the deadline (Timeout) is up to the scheduler; only the
            // bound is certain.
            if (!result) {
                EXPECT_TRUE(result.error().kind == Kind::Timeout || result.error().kind == Kind::OutputLimit);
            }
        } else if (c.policy == OverflowPolicy::Refuse) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().kind == Kind::Timeout || result.error().kind == Kind::OutputLimit);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Kind::Timeout);
            EXPECT_GE(took, 0.29);
        }
        if (c.grandchild) {
            // Not ours to signal; it ends when it writes to the closed pipe.
            ::kill(std::stoi(first_line(pid_file)), SIGKILL);
        } else {
            EXPECT_TRUE(process_gone(first_line(pid_file)));
        }
    }
}

TEST(RunBounded, RefusedOverflowEndsTheRunAtOnce) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const std::string pid_file = dir.file("pid");
    const auto start = common::now();
    const auto result = common::run_bounded(shell("echo $$ > " + pid_file + "; exec cat /dev/zero"),
                                            ChildDeadline::after_start(20s), 64 * 1024, OverflowPolicy::Refuse);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::OutputLimit);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(process_gone(first_line(pid_file)));
}

TEST(RunBounded, OutputAtTheLimitAndOnePast) {
    constexpr std::size_t kLimit = 12;
    struct Case {
        const char* name;
        OverflowPolicy policy;
        std::string written;
        std::optional<std::string> kept;  // nothing: refused
        bool truncated;
    };
    const Case cases[] = {
        {"refuse, exactly the limit", OverflowPolicy::Refuse, "line1\nline22", "line1\nline22", false},
        {"refuse, one past", OverflowPolicy::Refuse, "line1\nline22x", std::nullopt, false},
        // At the limit nothing was thrown away, so even an unterminated last line stays.
        {"discard, exactly the limit", OverflowPolicy::DiscardPastLimit, "line1\nline22", "line1\nline22", false},
        // One byte past: the last line was cut, so it goes.
        {"discard, one past", OverflowPolicy::DiscardPastLimit, "line1\nline22\n", "line1\n", true},
        {"discard, no line feed before the cut", OverflowPolicy::DiscardPastLimit, std::string(kLimit + 1, 'x'), "",
         true},
        {"discard, far past", OverflowPolicy::DiscardPastLimit, "a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\ne\nf\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string source = dir.write("output", c.written);
        const auto result =
            common::run_bounded(shell("cat " + source), ChildDeadline::after_start(10s), kLimit, c.policy);
        if (!c.kept) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Kind::OutputLimit);
            continue;
        }
        ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
        EXPECT_EQ(result->output, *c.kept);
        EXPECT_EQ(result->truncated, c.truncated);
        EXPECT_TRUE(result->status.success());
    }
}

TEST(RunBounded, AChildThatExitsWhileAGrandchildHoldsThePipe) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    struct Case {
        const char* name;
        RunEnds ends;
        bool timeout;
    };
    const Case cases[] = {
        {"the exit ends the run", RunEnds::AtExit, false},
        {"the run waits for the end of output", RunEnds::AtEndOfOutput, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string pid_file = dir.file("grandchild");
        const auto start = common::now();
        const auto result =
            common::run_bounded(shell("echo answer; sleep 30 & echo $! > " + pid_file + "; exit 4", DeadlineRule::Strict,
                                      c.ends),
                                ChildDeadline::after_start(500ms), 1024, OverflowPolicy::Refuse);
        const double took = seconds_since(start);
        if (c.timeout) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Kind::Timeout);
            EXPECT_GE(took, 0.49);
        } else {
            ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
            EXPECT_EQ(result->output, "answer\n");
            EXPECT_TRUE(result->status.exited());
            EXPECT_EQ(result->status.code(), 4);
            EXPECT_LT(took, 0.45);
        }
        EXPECT_LT(took, 3.0);
        // The grandchild is left alone by the runner.
        const std::string grandchild = first_line(pid_file);
        EXPECT_FALSE(process_gone(grandchild));
        ::kill(std::stoi(grandchild), SIGKILL);
    }
}

TEST(RunBounded, DeadlinesAndStartFailures) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const std::string marker = dir.file("ran");

    // A fixed deadline already past starts nothing.
    auto late = common::run_bounded(shell("touch " + marker), ChildDeadline::at(common::now() - 1ms), 1024,
                                    OverflowPolicy::Refuse);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::Timeout);

    BoundedRequest missing = shell("");
    missing.spawn.program = dir.file("no-such-program");
    auto absent = common::run_bounded(missing, ChildDeadline::after_start(1s), 1024, OverflowPolicy::Refuse);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), (BoundedFailure{Kind::Spawn, ENOENT}));

    // A hanging child with nothing captured is killed and reaped at its deadline.
    BoundedRequest hanging = shell("echo $$ > " + dir.file("pid") + "; exec sleep 30", DeadlineRule::ExitFirst);
    hanging.spawn.standard_output = common::StandardStream::null_device();
    hanging.poll_interval = 20ms;
    const auto start = common::now();
    auto timed_out = common::run_bounded(hanging, ChildDeadline::after_start(300ms), 0, OverflowPolicy::Refuse);
    const double took = seconds_since(start);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, Kind::Timeout);
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(process_gone(first_line(dir.file("pid"))));

    // Nothing captured: the exit status alone, and output that went elsewhere is not read.
    BoundedRequest quiet = shell("echo elsewhere; exit 3");
    quiet.spawn.standard_output = common::StandardStream::null_device();
    auto done = common::run_bounded(quiet, ChildDeadline::after_start(10s), 0, OverflowPolicy::Refuse);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->output, "");
    EXPECT_EQ(done->status.code(), 3);

    EXPECT_FALSE(test_support::file_exists(marker)) << "a child was started after its deadline";

    // Nothing is even tried: a program that does not exist is not a start failure then.
    auto late_missing = common::run_bounded(missing, ChildDeadline::at(common::now() - 1ms), 1024,
                                            OverflowPolicy::Refuse);
    ASSERT_FALSE(late_missing);
    EXPECT_EQ(late_missing.error().kind, Kind::Timeout);
}

// A pipe that never runs dry: every read fills the whole buffer. No real child writes faster
// than the runner reads, so only this shows that a drain looks at the deadline between reads.
ssize_t endless_output(int, void* buffer, std::size_t size) {
    std::memset(buffer, 'x', size);
    return static_cast<ssize_t>(size);
}

TEST(RunBounded, ADrainThatNeverRunsDryEndsAtTheDeadline) {
    for (const DeadlineRule rule : {DeadlineRule::Strict, DeadlineRule::ExitFirst}) {
        SCOPED_TRACE(rule == DeadlineRule::Strict ? "strict" : "exit first");
        test_support::TempDir dir;
        BoundedRequest request = shell("echo $$ > " + dir.file("pid") + "; exec sleep 30", rule);
        request.read_output = endless_output;
        const test_support::Watchdog watchdog(2s, "a drain of a pipe that never runs dry");
        const auto start = common::now();
        const auto result =
            common::run_bounded(request, ChildDeadline::after_start(200ms), 4096, OverflowPolicy::DiscardPastLimit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Timeout);
        EXPECT_GE(seconds_since(start), 0.19);
        EXPECT_TRUE(process_gone(first_line(dir.file("pid"))));
    }
}

TEST(RunBounded, AnExitDuringTheLastPauseCountsOnlyUnderTheExitFirstRule) {
    // The runner waits for the child's exit or output (an exit watch where the system has one,
    // the pipe's hang-up where not) rather than pausing blindly, so an exit before the
    // deadline is seen at once whatever the rule. The pause that reaches past the deadline
    // tells the rules apart: strict, a child still running when the deadline passes timed out
    // even if it exits before the runner's next look; exit first, that look still counts the
    // exit and what was written before it.
    struct Case {
        const char* name;
        DeadlineRule rule;
        const char* command;
        std::optional<std::string> output;  // nothing: a time-out
    };
    const Case cases[] = {
        {"strict, exits before the deadline", DeadlineRule::Strict, "sleep 0.3; echo done; exit 5", "done\n"},
        {"strict, exits after the deadline", DeadlineRule::Strict, "sleep 1.2; echo done; exit 5", std::nullopt},
        {"exit first, writes before its exit", DeadlineRule::ExitFirst, "sleep 0.3; echo done; exit 5", "done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRequest request = shell(c.command, c.rule);
        request.poll_interval = 1500ms;
        const test_support::Watchdog watchdog(10s, "a run with one long pause");
        const auto result =
            common::run_bounded(request, ChildDeadline::after_start(1s), 1024, OverflowPolicy::Refuse);
        if (!c.output) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Kind::Timeout);
        } else {
            ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
            EXPECT_EQ(result->output, *c.output);
            EXPECT_EQ(result->status.code(), 5);
        }
    }
}

}  // namespace
