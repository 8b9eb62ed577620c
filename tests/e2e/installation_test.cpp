// The installed daemon refuses an installation that someone other than root could rearrange,
// and an owner uid it could never give the control socket. Each case changes the sandbox's
// installation before the daemon starts and puts it back afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox_world.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kHelperTools = fs::path(kInstallDir).parent_path().string();

struct Arrangement {
    std::string path;
    mode_t mode;
    uid_t owner;
};

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        // A daemon killed by an earlier case leaves its socket file behind.
        std::error_code ignored;
        fs::remove(kControlSocket, ignored);
    }
};

TEST_F(InstallationTest, RefusesAnInstallationOthersCouldRearrange) {
    struct Case {
        const char* name;
        Arrangement change;
        const char* message;  // nothing: the daemon starts
    };
    const Case cases[] = {
        {"installation of the installing user", {kInstallDir, 0755, kOwnerUid},
         "TUN installation directory is not root-owned"},
        {"installation group-writable", {kInstallDir, 0775, 0}, "TUN installation directory is not root-owned"},
        {"parent of the installing user", {kHelperTools, 0755, kOwnerUid},
         "TUN installation directory is not root-owned"},
        {"parent writable by others", {kHelperTools, 0757, 0}, "TUN installation directory is not root-owned"},
        {"top of the tree of the installing user", {"/Library", 0755, kOwnerUid},
         "TUN installation directory is not root-owned"},
        {"sticky root-owned parent", {kHelperTools, 01777, 0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        struct stat before {};
        ASSERT_EQ(::stat(c.change.path.c_str(), &before), 0);
        ASSERT_EQ(::chown(c.change.path.c_str(), c.change.owner, 0), 0);
        ASSERT_EQ(::chmod(c.change.path.c_str(), c.change.mode), 0);
        if (c.message == nullptr) {
            auto daemon = Daemon::start();
            EXPECT_TRUE(daemon) << daemon.error().message;
        } else {
            const auto finished = run_program({kServiceBinary, "--owner-uid", std::to_string(kOwnerUid)});
            EXPECT_EQ(finished.exit_code, 1);
            EXPECT_EQ(finished.err, std::string(c.message) + "\n");
            EXPECT_FALSE(file_exists(kRunDir));
            EXPECT_FALSE(file_exists(kControlSocket));
        }
        ASSERT_EQ(::chown(c.change.path.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(::chmod(c.change.path.c_str(), before.st_mode & 07777), 0);
    }
    // Put back as it was, the same installation starts.
    SetUp();
    auto daemon = Daemon::start();
    EXPECT_TRUE(daemon) << daemon.error().message;
}

TEST_F(InstallationTest, RefusesTheOwnerUidChownCannotSet) {
    // chown reads (uid_t)-1 as "leave the owner unchanged": the socket would stay root's.
    const auto finished = run_program({kServiceBinary, "--owner-uid", "4294967295"});
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.err, "invalid installing user\n");
    EXPECT_FALSE(file_exists(kControlSocket));
}

}  // namespace
}  // namespace e2e
