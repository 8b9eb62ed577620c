// launch_session and stop_session against the stand-in core.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "common/os_error.hpp"
#include "tun_service/session/effective_config.hpp"
#include "tun_service/session/launch_session.hpp"
#include "tun_service/session/stop_session.hpp"

namespace {

using session_test::SessionWorld;
using tun_service::SessionChild;

constexpr const char* kConfig =
    R"({"dns":{"enable":true},"tun":{"auto-route":true,"enable":true}})";

common::Result<SessionChild> launch(SessionWorld& world, const tun_service::ServiceContext& context,
                                    std::optional<tun_dns::DnsContext> dns = std::nullopt) {
    std::unique_lock lock(world.slot->mutex);
    return tun_service::launch_session(std::move(dns), context, kConfig, lock, world.slot);
}

bool log_contains(const SessionWorld& world, const std::string& text) {
    return test_support::read_file(world.file("mihomo.log")).find(text) != std::string::npos;
}

// The core logs its start state once it runs; wait for the last of those lines.
void wait_until_started(const SessionWorld& world) {
    ASSERT_TRUE(session_test::eventually([&] { return log_contains(world, "stand-in configuration"); }));
}

mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(LaunchSession, StartsTheCoreWithExactlyItsFilesEnvironmentAndStreams) {
    SessionWorld world;
    const auto context = world.context();
    const auto dns = tun_dns::DnsContext{.snapshot = "fingerprint", .resolvers = {}, .search_domains = {"corp"}};
    auto session = launch(world, context, dns);
    ASSERT_TRUE(session) << session.error().message;
    wait_until_started(world);

    EXPECT_EQ(test_support::read_file(world.file("session.json")), kConfig);
    EXPECT_EQ(mode_of(world.file("session.json")), 0600u);
    EXPECT_EQ(mode_of(world.file("mihomo.log")), 0600u);

    const std::string log = test_support::read_file(world.file("mihomo.log"));
    const std::string run_dir = world.run_dir.path();
    // Only PATH and HOME, in this order, and nothing else.
    const std::string environment = "stand-in env PATH=/usr/bin:/bin:/usr/sbin:/sbin\"\n"
                                    "level=info msg=\"stand-in env HOME=" + run_dir + "\"\n"
                                    "level=info msg=\"stand-in cwd " + run_dir + "\"";
    EXPECT_NE(log.find(environment), std::string::npos) << log;
    EXPECT_NE(log.find("stand-in fds 0,1,2\""), std::string::npos) << log;
    EXPECT_NE(log.find("SigBlk:\t0000000000000000"), std::string::npos) << log;
    // No classic signal ignored (SIGPIPE included); glibc's internal real-time signals above
    // 31 (bits 31 and up) are outside what a program can reset and are left as inherited.
    const auto ignored_at = log.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << log;
    const auto ignored = std::stoull(log.substr(ignored_at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << log;
    EXPECT_NE(log.find("stand-in stderr works"), std::string::npos) << log;  // standard error too
    EXPECT_NE(log.find("stand-in configuration " + world.file("session.json")), std::string::npos);

    const auto active = world.session();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->pid, static_cast<std::uint32_t>(session->child.pid()));
    EXPECT_EQ(active->dns, dns);
    EXPECT_FALSE(active->dns_applied || active->ready || active->verified);
}

TEST(LaunchSession, FailuresLeaveTheSlotEmpty) {
    struct Case {
        const char* name;
        std::function<void(SessionWorld&, tun_service::ServiceContext&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"leftover configuration",
         [](SessionWorld& world, tun_service::ServiceContext&) { world.run_dir.write("session.json", "old"); },
         "create private TUN config: File exists (os error 17)"},
        {"leftover log",
         [](SessionWorld& world, tun_service::ServiceContext&) { world.run_dir.write("mihomo.log", "old"); },
         "create private TUN log: File exists (os error 17)"},
        {"missing core",
         [](SessionWorld& world, tun_service::ServiceContext& context) {
             context.mihomo_path = world.file("no-such-mihomo");
         },
         "start installed mihomo: No such file or directory (os error 2)"},
        {"core not executable",
         [](SessionWorld& world, tun_service::ServiceContext& context) {
             context.mihomo_path = world.run_dir.write("plain-file", "not a program");
             ::chmod(context.mihomo_path.c_str(), 0644);
         },
         "start installed mihomo: Permission denied (os error 13)"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SessionWorld world;
        auto context = world.context();
        test_case.arrange(world, context);
        auto session = launch(world, context);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message, test_case.expected);
        EXPECT_FALSE(world.session());
    }
}

TEST(LaunchSession, RefusesASlotThatIsNotLocked) {
    SessionWorld world;
    std::unique_lock<std::mutex> not_held(world.slot->mutex, std::defer_lock);
    auto session = tun_service::launch_session(std::nullopt, world.context(), kConfig, not_held, world.slot);
    ASSERT_FALSE(session);
    EXPECT_FALSE(test_support::file_exists(world.file("session.json")));
}

struct StopOutcome {
    common::Result<void> result;
    std::chrono::milliseconds took;
    common::ExitStatus status;
};

StopOutcome stop(SessionChild& session) {
    const auto begin = std::chrono::steady_clock::now();
    auto result = tun_service::stop_session(session);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    return {result, took, session.child.status().value_or(common::ExitStatus{})};
}

TEST(StopSession, EndsACooperativeCoreWithSigtermAndCleansUp) {
    SessionWorld world;
    auto session = launch(world, world.context());
    ASSERT_TRUE(session);
    wait_until_started(world);
    ASSERT_TRUE(session_test::eventually([&] { return test_support::file_exists(world.file("controller.sock")); }));
    const pid_t pid = session->child.pid();

    const auto outcome = stop(*session);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_TRUE(outcome.status.signalled());
    EXPECT_EQ(outcome.status.signal(), SIGTERM);  // never SIGKILL
    EXPECT_LT(outcome.took, std::chrono::milliseconds(900));
    EXPECT_TRUE(session_test::process_gone(pid));
    EXPECT_TRUE(world.private_files_gone());
    EXPECT_FALSE(world.session());
    EXPECT_TRUE(session->stopped);
    EXPECT_EQ(world.platform->calls(), (std::vector<std::string>{"restore", "flush"}));
}

TEST(StopSession, KillsACoreThatIgnoresSigtermAfterTheGrace) {
    SessionWorld world;
    world.scenario("ignore-sigterm=true\n");
    auto session = launch(world, world.context());
    ASSERT_TRUE(session);
    wait_until_started(world);

    const auto outcome = stop(*session);
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.status.signalled());
    EXPECT_EQ(outcome.status.signal(), SIGKILL);
    EXPECT_GE(outcome.took, std::chrono::milliseconds(950));
    EXPECT_LT(outcome.took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(world.private_files_gone());
}

TEST(StopSession, TheSlotIsNotHeldWhileTheCoreIsGivenItsGrace) {
    SessionWorld world;
    world.scenario("ignore-sigterm=true\n");
    auto session = launch(world, world.context());
    ASSERT_TRUE(session);
    wait_until_started(world);

    std::thread stopper([&] { (void)tun_service::stop_session(*session); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    bool still_recorded = false;
    {
        // Another request gets the slot at once and still sees the session: it is emptied
        // only after the core has been reaped.
        std::lock_guard lock(world.slot->mutex);
        still_recorded = world.slot->session.has_value();
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    stopper.join();
    EXPECT_TRUE(still_recorded);
    EXPECT_LT(waited, std::chrono::milliseconds(200));
    EXPECT_FALSE(world.session());
}

TEST(StopSession, ACoreThatAlreadyExitedIsOnlyReaped) {
    SessionWorld world;
    world.scenario("exit-after-ms=0\nexit-code=3\n");
    auto session = launch(world, world.context());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session_test::eventually([&] { return log_contains(world, "stand-in core exiting"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto outcome = stop(*session);
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.status.exited());
    EXPECT_EQ(outcome.status.code(), 3);
    EXPECT_LT(outcome.took, std::chrono::milliseconds(500));
}

TEST(StopSession, WhatTheCoreStartedEndsWithIt) {
    struct Case {
        const char* name;
        const char* scenario;
        bool core_reaped_first;  // the core exited on its own and the lifeline collected it
        bool needs_sigkill;
    };
    const Case cases[] = {
        {"a child that ends on SIGTERM", "start-child=plain\n", false, false},
        {"a child that ignores SIGTERM", "start-child=ignore-sigterm\n", false, true},
        {"a child left by a core that exited", "start-child=ignore-sigterm\nexit-after-ms=100\n", true, true},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SessionWorld world;
        world.scenario(test_case.scenario);
        auto session = launch(world, world.context());
        ASSERT_TRUE(session);
        const pid_t child = world.core_child();
        ASSERT_GT(child, 0);
        EXPECT_EQ(::getpgid(child), session->child.pid());
        if (test_case.core_reaped_first) {
            ASSERT_TRUE(session_test::eventually([&] {
                auto state = session->child.try_wait();
                return state && state->has_value();
            }));
        } else {
            wait_until_started(world);
        }

        const auto outcome = stop(*session);
        ASSERT_TRUE(outcome.result) << outcome.result.error().message;
        EXPECT_TRUE(session_test::eventually([&] { return session_test::process_ended(child); }, std::chrono::seconds(1)));
        if (test_case.needs_sigkill) {
            EXPECT_GE(outcome.took, std::chrono::milliseconds(950));
        } else {
            EXPECT_LT(outcome.took, std::chrono::milliseconds(900));
        }
        EXPECT_LT(outcome.took, std::chrono::milliseconds(3000));
        EXPECT_TRUE(world.private_files_gone());
    }
}

TEST(StopSession, DnsRestoreOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> restore_failure;
        bool restore_flushes;
        std::optional<std::string> flush_failure;
        std::vector<std::string> calls;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"restore flushed itself", std::nullopt, true, std::nullopt, {"restore"}, std::nullopt},
        {"restore left the flush", std::nullopt, false, std::nullopt, {"restore", "flush"}, std::nullopt},
        {"restore fails", "无法恢复 DNS", false, std::nullopt, {"restore"}, "无法恢复 DNS"},
        {"flush fails", std::nullopt, false, "flush failed", {"restore", "flush"}, "flush failed"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SessionWorld world;
        world.platform->fail_restore = test_case.restore_failure;
        world.platform->restore_reports_flushed = test_case.restore_flushes;
        world.platform->fail_flush = test_case.flush_failure;
        auto session = launch(world, world.context());
        ASSERT_TRUE(session);

        auto result = tun_service::stop_session(*session);
        EXPECT_EQ(world.platform->calls(), test_case.calls);
        if (test_case.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *test_case.error);
        } else {
            EXPECT_TRUE(result);
        }
        // The stop is complete whatever DNS did.
        EXPECT_TRUE(session->stopped);
        EXPECT_FALSE(world.session());
        EXPECT_TRUE(world.private_files_gone());

        world.platform->forget_calls();
        EXPECT_TRUE(tun_service::stop_session(*session));  // a second stop does nothing
        EXPECT_TRUE(world.platform->calls().empty());
    }
}

// Runs `action` with standard error going into a pipe and returns what was written.
std::string capture_stderr(const std::function<void()>& action) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    action();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(ends[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[0]);
    return text;
}

TEST(SessionChildDrop, StopsTheSessionAndLogsOneLineWhenTheStopFails) {
    // LOG_PERROR copies each syslog line to standard error, where the test can see it.
    ::openlog("osmira-session-test", LOG_PERROR, LOG_USER);
    for (const bool restore_fails : {true, false}) {
        SCOPED_TRACE(restore_fails ? "restore fails" : "restore succeeds");
        SessionWorld world;
        if (restore_fails) world.platform->fail_restore = "DNS 恢复失败";
        pid_t pid = 0;
        const std::string logged = capture_stderr([&] {
            auto session = launch(world, world.context());
            ASSERT_TRUE(session);
            pid = session->child.pid();
        });
        EXPECT_TRUE(session_test::process_gone(pid));
        EXPECT_TRUE(world.private_files_gone());
        EXPECT_FALSE(world.session());
        EXPECT_EQ(world.platform->count("restore"), 1);
        if (restore_fails) {
            EXPECT_EQ(logged, "osmira-session-test: Osmira TUN DNS cleanup: DNS 恢复失败\n");
        } else {
            EXPECT_EQ(logged, "");
        }
    }
    ::closelog();
}

TEST(SessionChildDrop, AMovedFromChildOwnsNothing) {
    SessionWorld world;
    {
        auto launched = launch(world, world.context());
        ASSERT_TRUE(launched);
        {
            SessionChild moved(std::move(*launched));
            EXPECT_TRUE(world.session());
        }
        EXPECT_FALSE(world.session());
    }
    EXPECT_EQ(world.platform->count("restore"), 1);
}

TEST(LaunchSession, TheReadBackRefusesWhatIsPlantedAfterTheLaunch) {
    const std::string label = "read effective TUN configuration: ";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        std::string message;
    };
    test_support::TempDir outside;
    const std::string secret = outside.write("secret", "secret text");
    const Case cases[] = {
        {"as written", [](const std::string&) {}, ""},
        {"link to another file",
         [&](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0); },
         label + common::os_error_text(ELOOP)},
        {"FIFO",
         [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         label + common::os_error_text(EINVAL)},
        {"larger than a reply",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), tun_service::kEffectiveConfigLimit + 1), 0); },
         label + common::os_error_text(EFBIG)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionWorld world;
        const auto context = world.context();
        auto session = launch(world, context);
        ASSERT_TRUE(session) << session.error().message;
        c.plant(world.file("session.json"));
        auto effective = tun_service::read_effective_config(context.run_directory);
        if (c.message.empty()) {
            ASSERT_TRUE(effective) << effective.error().message;
            EXPECT_EQ(*effective, kConfig);
        } else {
            ASSERT_FALSE(effective);
            EXPECT_EQ(effective.error().message, c.message);
        }
        EXPECT_EQ(test_support::read_file(secret), "secret text");
    }
}

}  // namespace
