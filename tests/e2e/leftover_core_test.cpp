// Nothing the proxy core starts outlives its session: the stop ends the core's whole group,
// and a start-up after the service died at any point of a launch finds the core it left
// (with or without a record) and ends it with everything it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRecord = kRunDir + "/mihomo.pid";
const std::string kPartialRecord = kRunDir + "/mihomo.pid.partial";
const std::string kCoreChildPidFile = kRunDir + "/stand-in-child.pid";

// The pid the stand-in core's child wrote, once it is there.
pid_t core_child_pid() {
    if (!eventually([] { return !read_text(kCoreChildPidFile).empty(); }, 5s)) return 0;
    return static_cast<pid_t>(std::stol(read_text(kCoreChildPidFile)));
}

bool ended(pid_t pid) { return eventually([pid] { return !process_alive(pid); }, 3s); }

// The state a service killed after spawning its core leaves: the installed core running as
// root from the installation directory in a group of its own, with a child, orphaned (its
// parent gone), quiet (a closed log pipe has not ended it), and whatever the launch had
// written of its files.
struct OrphanedCore {
    pid_t core = 0;
    pid_t child = 0;
};

OrphanedCore plant_orphaned_core() {
    std::filesystem::create_directories(kRunDir);
    ::chmod(kRunDir.c_str(), 0700);
    write_text(kRunDir + "/session.json", R"({"tun":{"enable":true,"auto-route":true}})");
    write_text(kRunDir + "/mihomo.log", "");
    write_text(kScenarioFile, "start-child=ignore-sigterm\n");
    const std::string config = kRunDir + "/session.json";
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t core = ::fork();
        if (core == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(kCoreBinary.c_str(), kCoreBinary.c_str(), "-d", kRunDir.c_str(), "-f", config.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(report[1], &core, sizeof core);
        ::_exit(0);
    }
    ::close(report[1]);
    OrphanedCore orphan;
    (void)!::read(report[0], &orphan.core, sizeof orphan.core);
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    orphan.child = core_child_pid();
    ::unlink(kScenarioFile.c_str());
    return orphan;
}

class LeftoverCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
    }
};

TEST_F(LeftoverCoreTest, AStartUpAfterAKillAtAnyPointOfTheLaunchEndsTheCoreAndItsChild) {
    struct Case {
        const char* name;
        std::function<void(const OrphanedCore&)> leave;  // what the killed launch left of the record
    };
    const std::vector<Case> cases = {
        {"killed between the spawn and the record", [](const OrphanedCore&) {}},
        {"killed inside the record's write", [](const OrphanedCore&) { write_text(kPartialRecord, ""); }},
        {"killed inside the record's write, half written",
         [](const OrphanedCore& orphan) { write_text(kPartialRecord, std::to_string(orphan.core)); }},
        {"an empty record, as an older service left it", [](const OrphanedCore&) { write_text(kRecord, ""); }},
        {"a directory at the record's name", [](const OrphanedCore&) { ::mkdir(kRecord.c_str(), 0700); }},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        reset_sandbox();
        const OrphanedCore orphan = plant_orphaned_core();
        ASSERT_GT(orphan.core, 0);
        ASSERT_GT(orphan.child, 0);
        ASSERT_TRUE(process_alive(orphan.core));
        test_case.leave(orphan);

        auto daemon = Daemon::start();
        ASSERT_TRUE(daemon) << daemon.error().message;
        EXPECT_TRUE(ended(orphan.core));
        EXPECT_TRUE(ended(orphan.child));

        // The record works again: the next session is recorded under its name.
        auto session = start_session(sample_config());
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(read_text(kRecord).substr(0, read_text(kRecord).find(' ')), std::to_string(session->pid));
        EXPECT_FALSE(file_exists(kPartialRecord));
        const char stop = 1;
        ASSERT_EQ(::write(session->lifeline.get(), &stop, 1), 1);
        EXPECT_TRUE(tun_service_shared::read_reply(session->lifeline.get()));
    }
}

TEST_F(LeftoverCoreTest, AFullDirectoryAtTheRecordsNameStopsStartUpButOnlyAfterTheCoreIsEnded) {
    const OrphanedCore orphan = plant_orphaned_core();
    ASSERT_GT(orphan.child, 0);
    std::filesystem::create_directories(kRecord + "/planted");

    const auto finished = run_program({kServiceBinary, "--owner-uid", std::to_string(kOwnerUid)});
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.err, "clear TUN core record mihomo.pid: Directory not empty (os error 39)\n");
    EXPECT_TRUE(ended(orphan.core));
    EXPECT_TRUE(ended(orphan.child));
    EXPECT_FALSE(connect_as(kOwnerUid, 1s).has_value());
}

TEST_F(LeftoverCoreTest, AServiceThatEndsWithoutAStopTakesTheCoreAndItsChildAlong) {
    for (const int signal_number : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal_number == SIGKILL ? "SIGKILL" : "SIGTERM");
        reset_sandbox();
        auto daemon = Daemon::start();
        ASSERT_TRUE(daemon) << daemon.error().message;
        write_text(kScenarioFile, "start-child=ignore-sigterm\n");
        auto session = start_session(sample_config());
        ASSERT_TRUE(session) << session.error();
        const pid_t core = static_cast<pid_t>(session->pid);
        const pid_t child = core_child_pid();
        ASSERT_GT(child, 0);
        ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);

        // The core is quiet, so no closed log pipe ends it; its guard does, with no restart.
        ::kill(daemon->pid(), signal_number);
        ASSERT_TRUE(eventually([&] { return !process_alive(daemon->pid()); }, 3s));
        daemon->kill();
        EXPECT_TRUE(ended(core));
        EXPECT_TRUE(ended(child));

        auto restarted = Daemon::start();
        ASSERT_TRUE(restarted) << restarted.error().message;
        EXPECT_FALSE(file_exists(kRecord));
        auto status = request(tun_service_shared::StatusRequest{});
        ASSERT_TRUE(status);
        EXPECT_EQ(status->pid, std::nullopt);
    }
}

TEST_F(LeftoverCoreTest, TheStopEndsTheCoreAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* scenario;
        bool explicit_stop;  // one byte on the lifeline and its reply; otherwise the lifeline closes
    };
    const Case cases[] = {
        {"a child that ends on SIGTERM, explicit stop", "start-child=plain\n", true},
        {"a child that ignores SIGTERM, explicit stop", "start-child=ignore-sigterm\n", true},
        {"a child that ignores SIGTERM, lifeline closed", "start-child=ignore-sigterm\n", false},
    };
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        write_text(kScenarioFile, test_case.scenario);
        auto session = start_session(sample_config());
        ASSERT_TRUE(session) << session.error();
        const pid_t child = core_child_pid();
        ASSERT_GT(child, 0);
        ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);

        if (test_case.explicit_stop) {
            const char stop = 1;
            ASSERT_EQ(::write(session->lifeline.get(), &stop, 1), 1);
            auto reply = tun_service_shared::read_reply(session->lifeline.get());
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->error, std::nullopt);
            EXPECT_FALSE(process_alive(static_cast<pid_t>(session->pid)));
            EXPECT_FALSE(process_alive(child));
        } else {
            session->lifeline.reset();
        }
        EXPECT_TRUE(ended(static_cast<pid_t>(session->pid)));
        EXPECT_TRUE(ended(child));
        EXPECT_TRUE(eventually([] { return !file_exists(kRecord); }, 3s));
        auto status = request(tun_service_shared::StatusRequest{});
        ASSERT_TRUE(status);
        EXPECT_EQ(status->pid, std::nullopt);
        ::unlink(kCoreChildPidFile.c_str());
    }
}

}  // namespace
}  // namespace e2e
