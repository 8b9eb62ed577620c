// Entries planted in the run directory before the daemon starts, as by someone who got in
// before the installation was protected: a FIFO where the recovery record is read must not
// hang start-up, and links or FIFOs at the session's files are removed, never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "/etc/osmira-root-only-secret";
constexpr const char* kSecretText = "root-only secret text";

class RunDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
        ASSERT_EQ(::mkdir(kRunDir.c_str(), 0700), 0);
        write_text(kSecret, kSecretText);
        ASSERT_EQ(::chmod(kSecret.c_str(), 0600), 0);
    }
    void TearDown() override { (void)::unlink(kSecret.c_str()); }

    static std::string run_file(const std::string& name) { return kRunDir + "/" + name; }
};

bool entry_exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST_F(RunDirectoryTest, AFifoAtTheRecoveryRecordEndsStartUpWithTheRecordMessage) {
    ASSERT_EQ(::mkfifo(run_file("dns-backup.json").c_str(), 0600), 0);
    const auto finished = run_program({kServiceBinary, "--owner-uid", std::to_string(kOwnerUid)});
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.err, "无法读取 DNS 恢复记录\n");
    EXPECT_FALSE(file_exists(kControlSocket));
}

TEST_F(RunDirectoryTest, LinksAndFifosAtTheSessionFilesAreRemovedNeverFollowed) {
    struct Case {
        const char* name;
        bool fifo;  // a FIFO; otherwise a link to the root-only file
        const char* file;
    };
    const Case cases[] = {
        {"link at the configuration", false, "session.json"},
        {"link at the log", false, "mihomo.log"},
        {"FIFO at the configuration", true, "session.json"},
        {"FIFO at the log", true, "mihomo.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string planted = run_file(c.file);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink(kSecret.c_str(), planted.c_str()), 0);
        }
        auto daemon = Daemon::start();
        ASSERT_TRUE(daemon) << daemon.error().message;
        EXPECT_FALSE(entry_exists(planted));
        EXPECT_EQ(read_text(kSecret), kSecretText);

        auto session = start_session(sample_config());
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->effective_config.find(kSecretText), std::string::npos);
        EXPECT_EQ(wait_until_ready(session->pid), std::nullopt);
        struct stat status{};
        ASSERT_EQ(::lstat(planted.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(read_text(kSecret), kSecretText);
    }
}

}  // namespace
}  // namespace e2e
