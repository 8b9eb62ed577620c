// Waiting for a process's end: the exit watch where the build has one, and the runner that
// ends a run when its child does, with the looks every poll interval where it has none.
#include "common/exit_watch.hpp"

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bounded_child.hpp"
#include "common/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using common::BoundedRequest;
using common::ChildDeadline;
using common::DeadlineRule;
using common::ExitWatch;
using common::OverflowPolicy;
using common::RunEnds;
using common::Woken;

constexpr bool kBuildHasExitWatch =
#if defined(OSMIRA_HAVE_PIDFD_OPEN) || defined(OSMIRA_HAVE_EVFILT_PROC)
    true;
#else
    false;
#endif

common::SpawnRequest shell_request(const std::string& command) {
    common::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", command};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    return request;
}

// Gone, or a zombie waiting for whoever adopted it (Linux's /proc tells; elsewhere only gone
// counts).
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() && (stat[state + 2] == 'Z' || stat[state + 2] == 'X');
}

double seconds_since(common::Instant start) { return std::chrono::duration<double>(common::now() - start).count(); }

TEST(ExitWatch, ReportsTheEndOfAChildAndOfAProcessThatIsNotOurs) {
    EXPECT_EQ(ExitWatch::available(), kBuildHasExitWatch);
    test_support::TempDir dir;
    // The child starts a grandchild (not ours, as the members of the core's group are not)
    // that ends a little later than the child itself.
    auto child = common::spawn(shell_request("sleep 0.2 & echo $! > " + dir.file("pid") + "; sleep 0.1"));
    ASSERT_TRUE(child);
    auto watch = child->watch_exit();
    if (!kBuildHasExitWatch) {
        // The portable build never watches; its waits are plain pauses.
        EXPECT_FALSE(watch);
        const auto start = common::now();
        EXPECT_EQ(common::wait_for_exit_or_input({}, -1, 50ms), Woken::TimedOut);
        EXPECT_GE(seconds_since(start), 0.045);
        return;
    }
    ASSERT_TRUE(watch);
    test_support::within(5s, "a wait for a child's end", [&] {
        EXPECT_EQ(common::wait_for_exit_or_input(std::span(&*watch, 1), -1, 4s), Woken::Event);
        auto status = child->try_wait();
        ASSERT_TRUE(status && status->has_value()) << "the watch woke before the exit";
        EXPECT_TRUE((*status)->success());
    });
    EXPECT_FALSE(child->watch_exit()) << "a reaped child's pid may name someone else";

    const pid_t grandchild = std::stoi(test_support::read_file(dir.file("pid")));
    auto other = ExitWatch::open(grandchild);
    if (!other) GTEST_SKIP() << "the grandchild ended before it could be watched";
    // A process still running leaves a short wait to its time limit.
    std::vector<ExitWatch> watches;
    watches.push_back(std::move(*other));
    test_support::within(5s, "a wait for another process's end", [&] {
        EXPECT_EQ(common::wait_for_exit_or_input(watches, -1, 4s), Woken::Event);
        EXPECT_TRUE(ended(grandchild)) << "the watch woke before the grandchild's end";
    });
}

BoundedRequest shell(const std::string& command, DeadlineRule rule, bool captured) {
    BoundedRequest request;
    request.spawn = shell_request(command);
    if (captured) request.spawn.standard_output = common::StandardStream::pipe();
    request.deadline_rule = rule;
    request.ends = RunEnds::AtExit;
    return request;
}

TEST(RunBoundedWaiting, ARunEndsWhenItsChildDoesNotAtTheNextPoll) {
    // A pause far longer than the child lives: with a watch the run ends at the exit, without
    // one the child is looked at again only when the pause is over. The result is the same.
    struct Case {
        const char* name;
        DeadlineRule rule;
        bool captured;
    };
    const Case cases[] = {
        {"strict, nothing captured", DeadlineRule::Strict, false},
        {"exit first, nothing captured", DeadlineRule::ExitFirst, false},
        {"strict, output captured", DeadlineRule::Strict, true},
        {"exit first, output captured", DeadlineRule::ExitFirst, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRequest request = shell("sleep 0.05; echo done; exit 3", c.rule, c.captured);
        request.poll_interval = 1500ms;
        const auto start = common::now();
        const auto result = test_support::within(8s, "a run with a long pause", [&] {
            return common::run_bounded(request, ChildDeadline::after_start(5s), 1024, OverflowPolicy::Refuse);
        });
        const double took = seconds_since(start);
        ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
        EXPECT_EQ(result->status.code(), 3);
        EXPECT_EQ(result->output, c.captured ? "done\n" : "");
        if (kBuildHasExitWatch) {
            EXPECT_LT(took, 1.0);
        } else if (!c.captured) {
            // Nothing to read, so nothing ends the pause early.
            EXPECT_GE(took, 1.4);
        }
    }
}

TEST(RunBoundedWaiting, TheExitFirstRuleCountsAnExitWithinOnePollPastTheDeadline) {
    if (!kBuildHasExitWatch) GTEST_SKIP() << "without a watch the last look falls anywhere in the pause";
    struct Case {
        const char* name;
        DeadlineRule rule;
        const char* command;
        bool finished;
    };
    const Case cases[] = {
        {"exit first, ends just past the deadline", DeadlineRule::ExitFirst, "sleep 0.35; exit 4", true},
        {"exit first, ends after the poll past the deadline", DeadlineRule::ExitFirst, "exec sleep 5", false},
        {"strict, ends just past the deadline", DeadlineRule::Strict, "sleep 0.35; exit 4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRequest request = shell(c.command, c.rule, false);
        request.poll_interval = 400ms;
        const auto start = common::now();
        const auto result = test_support::within(5s, "a run at its deadline", [&] {
            return common::run_bounded(request, ChildDeadline::after_start(300ms), 0, OverflowPolicy::Refuse);
        });
        const double took = seconds_since(start);
        if (c.finished) {
            ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
            EXPECT_EQ(result->status.code(), 4);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, common::BoundedFailure::Kind::Timeout);
            // The deadline, plus the allowed poll under the exit-first rule; never more.
            EXPECT_GE(took, c.rule == DeadlineRule::Strict ? 0.29 : 0.69);
            EXPECT_LT(took, 3.0);
        }
    }
}

}  // namespace
