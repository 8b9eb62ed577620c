// The run directory held open: what is planted in it is refused or removed, never followed,
// and a directory swapped in under the same path after it was opened is never reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/run_directory.hpp"
#include "tun_service/session/session_log.hpp"
#include "tun_service/startup/installation_checks.hpp"

namespace {

bool entry_exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

struct Planted {
    test_support::TempDir dir;
    test_support::TempDir outside;
    std::string secret = outside.write("secret", "secret text");
    tun_service::RunDirectory run_directory = tun_service::RunDirectory::open(dir.path()).value();

    void plant(bool fifo, const std::string& name) const {
        if (fifo) {
            ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink(secret.c_str(), dir.file(name).c_str()), 0);
        }
    }
};

TEST(RunDirectory, ReadsRefuseLinksAndFifosWithoutBlocking) {
    const test_support::Watchdog watchdog(std::chrono::seconds(2), "the test");
    struct Case {
        const char* name;
        bool fifo;
        int error;
    };
    const Case cases[] = {{"link", false, ELOOP}, {"FIFO", true, EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Planted world;
        for (const auto* file : {"session.json", "mihomo.log"}) world.plant(c.fifo, file);

        errno = 0;
        EXPECT_FALSE(world.run_directory.open_regular("session.json"));
        EXPECT_EQ(errno, c.error);
        // The start-up watch: no tail for the classification, and the head's open failure.
        EXPECT_EQ(tun_service::read_log_tail(world.run_directory, "mihomo.log"), std::nullopt);
        auto head = tun_service::read_log_head(world.run_directory, "mihomo.log");
        ASSERT_FALSE(head);
        EXPECT_NE(head.error().message, "secret text");
    }
    // A regular file reads as before.
    Planted world;
    world.dir.write("mihomo.log", "line\n");
    auto head = tun_service::read_log_head(world.run_directory, "mihomo.log");
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(*head, "line\n");
}

TEST(RunDirectory, CreationRefusesWhatIsThereAndMakesExactly0600) {
    Planted world;
    world.plant(false, "session.json");
    world.plant(true, "mihomo.log");
    for (const auto* file : {"session.json", "mihomo.log"}) {
        errno = 0;
        EXPECT_FALSE(world.run_directory.create_private(file));
        EXPECT_EQ(errno, EEXIST);
    }
    const mode_t saved = ::umask(0077 | 0022);
    auto made = world.run_directory.create_private("mihomo.pid");
    ::umask(saved);
    ASSERT_TRUE(made);
    struct stat status{};
    ASSERT_EQ(::fstat(made.get(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(RunDirectory, RemovalTakesTheEntryItselfAndLeavesTheTargetAlone) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        Planted world;
        for (const auto* file : {"session.json", "controller.sock", "mihomo.log"}) world.plant(fifo, file);
        tun_service::remove_private_files(world.run_directory);
        for (const auto* file : {"session.json", "controller.sock", "mihomo.log"}) {
            EXPECT_FALSE(entry_exists(world.dir.file(file))) << file;
        }
        EXPECT_EQ(test_support::read_file(world.secret), "secret text");

        // The start-up sweep does the same, then the control socket by its path.
        for (const auto* file : {"session.json", "mihomo.log"}) world.plant(fifo, file);
        const std::string socket = world.outside.write("control.sock", "");
        ASSERT_TRUE(tun_service::remove_stale_files(world.run_directory,
                                                    {tun_service::kSessionConfigName,
                                                     tun_service::kControllerSocketName,
                                                     tun_service::kSessionLogName},
                                                    socket));
        EXPECT_FALSE(entry_exists(world.dir.file("session.json")));
        EXPECT_FALSE(entry_exists(world.dir.file("mihomo.log")));
        EXPECT_FALSE(entry_exists(socket));
        EXPECT_EQ(test_support::read_file(world.secret), "secret text");
    }
}

TEST(RunDirectory, ASwappedDirectoryIsNeverReached) {
    Planted world;
    const std::string moved = world.outside.file("run.old");
    ASSERT_EQ(::rename(world.dir.path().c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(world.dir.path().c_str(), 0700), 0);
    ASSERT_EQ(::symlink(world.secret.c_str(), world.dir.file("session.json").c_str()), 0);

    // Created, read and removed in the directory opened, which now lives under another name.
    auto made = world.run_directory.create_private("session.json");
    ASSERT_TRUE(made);
    ASSERT_EQ(::write(made.get(), "ours", 4), 4);
    EXPECT_TRUE(test_support::file_exists(moved + "/session.json"));
    auto read = world.run_directory.open_regular("session.json");
    ASSERT_TRUE(read);
    char text[8] = {};
    EXPECT_EQ(::read(read.get(), text, sizeof text), 4);
    EXPECT_STREQ(text, "ours");
    tun_service::remove_launch_files(world.run_directory);
    EXPECT_FALSE(entry_exists(moved + "/session.json"));
    // The new directory's planted link is left as it is and its target untouched.
    EXPECT_TRUE(entry_exists(world.dir.file("session.json")));
    EXPECT_EQ(test_support::read_file(world.secret), "secret text");
    ASSERT_EQ(::rename(moved.c_str(), (world.dir.path() + ".swapped").c_str()), 0);
    (void)::unlink(world.dir.file("session.json").c_str());
    (void)::rmdir(world.dir.path().c_str());
    ASSERT_EQ(::rename((world.dir.path() + ".swapped").c_str(), world.dir.path().c_str()), 0);
}

TEST(RunDirectory, OnlyAPrivateDirectoryOfTheServicePassesTheCheck) {
    test_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    auto held = tun_service::RunDirectory::open(dir.path()).value();
    EXPECT_TRUE(held.check_private(::geteuid()));
    auto other_owner = held.check_private(::geteuid() + 1);
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error().message, "TUN run directory is not private to the service");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    EXPECT_FALSE(held.check_private(::geteuid()));

    // A link in place of the directory is not opened.
    test_support::TempDir outside;
    const std::string link = outside.file("run");
    ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
    EXPECT_FALSE(tun_service::RunDirectory::open(link));
}

}  // namespace
