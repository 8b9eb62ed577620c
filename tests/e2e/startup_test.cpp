// The installed daemon's start-up and admission, seen from outside: refusals with their one
// line on standard error, and who may talk to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox_world.hpp"

namespace e2e {
namespace {

using tun_service_shared::StatusRequest;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { reset_sandbox(); }
    void TearDown() override {
        ::chown(kCoreBinary.c_str(), 0, 0);
        ::chmod(kCoreBinary.c_str(), 0755);
    }
};

TEST_F(StartupTest, RefusesToStartWithItsOneLineMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<uid_t> run_as;
        std::function<void()> prepare;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not root", {"--owner-uid", "1000"}, kOwnerUid, [] {}, "TUN service must run as a system LaunchDaemon"},
        {"uid zero", {"--owner-uid", "0"}, std::nullopt, [] {}, "invalid installing user"},
        {"no uid", {"--owner-uid"}, std::nullopt, [] {}, "invalid installing user"},
        {"extra argument", {"--owner-uid", "1000", "--debug"}, std::nullopt, [] {}, "invalid installing user"},
        {"core owned by the user", {"--owner-uid", "1000"}, std::nullopt,
         [] { ASSERT_EQ(::chown(kCoreBinary.c_str(), kOwnerUid, kOwnerUid), 0); },
         "installed TUN binaries are not root-owned"},
        {"core group-writable", {"--owner-uid", "1000"}, std::nullopt,
         [] { ASSERT_EQ(::chmod(kCoreBinary.c_str(), 0775), 0); }, "installed TUN binaries are not root-owned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        c.prepare();
        std::vector<std::string> argv = {kServiceBinary};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto finished = run_program(argv, c.run_as);
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_EQ(finished.err, std::string(c.message) + "\n");
        EXPECT_FALSE(file_exists(kControlSocket));
    }
}

TEST_F(StartupTest, OnlyTheInstallingUserIsAnswered) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;

    struct stat status {};
    ASSERT_EQ(::stat(kControlSocket.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOwnerUid);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Another user cannot even open the socket.
    auto stranger = connect_as(kStrangerUid);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), EACCES);

    // Root can open it, but the service closes the connection without a reply.
    auto root = connect_as(0, std::chrono::seconds(10));
    ASSERT_TRUE(root);
    ::signal(SIGPIPE, SIG_IGN);
    // The service may already have closed the connection when the request goes out.
    (void)tun_service_shared::write_request(root->get(), StatusRequest{});
    EXPECT_FALSE(tun_service_shared::read_reply(root->get()));

    auto reply = request(StatusRequest{});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->protocol_version, tun_service_shared::kProtocolVersion);
    EXPECT_EQ(reply->pid, std::nullopt);
    EXPECT_EQ(reply->error, std::nullopt);
}

TEST_F(StartupTest, ClientCommandLineReportsStatusAndChecksOffline) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    const auto status = run_program({OSMIRA_E2E_CLIENT, "status"}, kOwnerUid);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "no session running\n");

    const auto good = run_program({OSMIRA_E2E_CLIENT, "check", OSMIRA_E2E_SAMPLE_CONFIG}, kOwnerUid);
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_NE(good.out.find("\"external-controller-unix\": \"" + kRunDir + "/controller.sock\""), std::string::npos);

    const std::string bad = "/tmp/e2e-bad-config.yaml";
    write_text(bad, "tun:\n  enable: true\n  auto-route: false\ndns:\n  enable: true\n");
    ::chmod(bad.c_str(), 0644);
    const auto refused = run_program({OSMIRA_E2E_CLIENT, "check", bad}, kOwnerUid);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "TUN requires enable and auto-route\n");
}

}  // namespace
}  // namespace e2e
