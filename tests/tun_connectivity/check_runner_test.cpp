#include "tun_connectivity/check_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "script_dir.hpp"
#include "support/same_text.hpp"
#include "support/watchdog.hpp"

namespace tun_connectivity {
namespace {

using namespace std::chrono_literals;
using testing::ScriptDir;
using testing::process_gone;

CheckResult run_shell(const std::string& command, std::chrono::milliseconds limit = 5s) {
    return run_check("/bin/sh", {"-c", command}, common::deadline_after(limit));
}

double seconds_since(common::Instant start) {
    return std::chrono::duration<double>(common::now() - start).count();
}

TEST(RunCheck, CollectsOutputAndExitStatus) {
    struct Case {
        const char* command;
        std::string output;
        bool exited;
        int code;
    };
    const Case cases[] = {
        {"printf 'hello\\n'", "hello\n", true, 0},
        {"printf partial; exit 7", "partial", true, 7},
        {"exit 255", "", true, 255},
        // Standard error goes to the null device and standard input is empty.
        {"echo lost >&2; cat; echo kept", "kept\n", true, 0},
        // Output closed early, the command keeps running for a while, then exits.
        {"printf early; exec >&-; sleep 0.2; exit 3", "early", true, 3},
        // Killed by a signal: a result, but not an exit.
        {"printf before; kill -KILL $$", "before", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const CheckResult result = run_shell(c.command);
        ASSERT_TRUE(result.has_value()) << check_failure_text(result.error());
        EXPECT_EQ(result->stdout, c.output);
        EXPECT_EQ(result->exited, c.exited);
        if (c.exited) {
            EXPECT_EQ(result->code, c.code);
        }
    }
}

TEST(RunCheck, OutputLimitIsExactlyTheLimit) {
    const test_support::Watchdog watchdog(std::chrono::seconds(3), "the test");
    const CheckResult at_limit = run_shell("head -c 262144 /dev/zero");
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->stdout.size(), kCheckOutputLimit);
    EXPECT_SAME_TEXT(at_limit->stdout, std::string(kCheckOutputLimit, '\0'));

    // One byte more: refused, and the flooding command is killed at once rather than waited for.
    ScriptDir dir;
    const auto start = common::now();
    const CheckResult over_limit = run_shell(
        "echo $$ > " + dir.file("pid") + "; head -c 262145 /dev/zero; exec sleep 30", 20s);
    ASSERT_FALSE(over_limit.has_value());
    EXPECT_EQ(over_limit.error(), CheckFailure::OutputLimit);
    EXPECT_LT(seconds_since(start), 5.0);
    ASSERT_EQ(dir.lines("pid").size(), 1u);
    EXPECT_TRUE(process_gone(dir.lines("pid")[0]));
}

TEST(RunCheck, DeadlineKillsACommandThatClosedItsOutputButKeepsRunning) {
    const test_support::Watchdog watchdog(std::chrono::seconds(3), "the test");
    ScriptDir dir;
    const auto start = common::now();
    const CheckResult result =
        run_shell("echo $$ > " + dir.file("pid") + "; exec >&-; exec sleep 30", 300ms);
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CheckFailure::Timeout);
    EXPECT_GE(elapsed, 0.28);
    EXPECT_LT(elapsed, 3.0);
    ASSERT_EQ(dir.lines("pid").size(), 1u);
    EXPECT_TRUE(process_gone(dir.lines("pid")[0]));
}

TEST(RunCheck, DeadlineKillsACommandThatKeepsItsOutputOpen) {
    const test_support::Watchdog watchdog(std::chrono::seconds(3), "the test");
    const auto start = common::now();
    const CheckResult result = run_shell("printf some; exec sleep 30", 300ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CheckFailure::Timeout);
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(RunCheck, OutputThatNeverPausesLongDoesNotStretchTheDeadline) {
    const test_support::Watchdog watchdog(std::chrono::seconds(3), "the test");
    // Well under the limit by the deadline, but the command writes again every few
    // milliseconds for as long as it is allowed to.
    ScriptDir dir;
    const auto start = common::now();
    const CheckResult result = run_shell(
        "echo $$ > " + dir.file("pid") + "; while :; do head -c 512 /dev/zero; sleep 0.005; done", 500ms);
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CheckFailure::Timeout);
    EXPECT_GE(elapsed, 0.48);
    EXPECT_LT(elapsed, 3.0);
    ASSERT_EQ(dir.lines("pid").size(), 1u);
    EXPECT_TRUE(process_gone(dir.lines("pid")[0]));
}

TEST(RunCheck, PastDeadlineStartsNothing) {
    ScriptDir dir;
    const std::string program = dir.script("tool", "touch " + dir.file("ran"));
    const CheckResult result = run_check(program, {}, common::now() - 1ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CheckFailure::Timeout);
    // Give a wrongly started child time to leave its mark.
    common::sleep_until_sooner(200ms, common::deadline_after(200ms));
    EXPECT_FALSE(dir.exists("ran"));
}

TEST(RunCheck, MissingProgramIsASpawnFailure) {
    ScriptDir dir;
    const CheckResult result = run_check(dir.file("no-such-tool"), {}, common::deadline_after(5s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CheckFailure::Spawn);
}

TEST(RunCheck, ChildSeesOnlyTheFixedEnvironment) {
    ::setenv("OSMIRA_SERVICE_ONLY", "secret", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    const CheckResult result = run_check("/usr/bin/env", {}, common::deadline_after(5s));
    ::unsetenv("OSMIRA_SERVICE_ONLY");
    ::unsetenv("LC_ALL");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout, "LC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

TEST(RunCheck, ArgumentsArePassedVerbatimWithoutAShell) {
    const CheckResult result =
        run_check("/usr/bin/printf", {"%s|", "a b", "*", "$HOME", "'q'"}, common::deadline_after(5s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout, "a b|*|$HOME|'q'|");
}

}  // namespace
}  // namespace tun_connectivity
