// Start-up of the service in a temporary root: each step's refusal with its exact message,
// the directories and socket it leaves behind, and the accept loop serving `status` only to
// the installing user. These tests need root, as the service does.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tun_service/startup/command_line.hpp"
#include "tun_service/startup/installation_checks.hpp"
#include "tun_service/startup/run_service.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using namespace tun_service;
namespace fs = std::filesystem;

constexpr uid_t kInstallingUid = 4242;

struct FakeOperationsLog {
    int restores = 0;
    int flushes = 0;
};

PlatformOperations fake_operations(std::shared_ptr<FakeOperationsLog> log,
                                   common::Result<tun_dns::RestoreOutcome> restore = tun_dns::RestoreOutcome{},
                                   common::Result<void> flush = {}) {
    PlatformOperations operations;
    operations.restore_dns = [log, restore](const RunDirectory&) {
        ++log->restores;
        return restore;
    };
    operations.flush_dns_cache = [log, flush] {
        ++log->flushes;
        return flush;
    };
    operations.dns_context = []() -> common::Result<tun_dns::DnsContext> { return common::fail("unused"); };
    operations.apply = [](const std::string&, const tun_dns::DnsContext&) -> common::Result<void> { return {}; };
    operations.verify_connectivity = []() -> common::Result<void> { return {}; };
    return operations;
}

// A temporary root with an installation directory holding two good binaries.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "start-up needs root";
        ::chmod(root.path().c_str(), 0755);  // the installing uid must reach the socket
        paths = ServicePaths::under_root(root.path());
        fs::create_directories(paths.installation_dir);
        fs::create_directories(fs::path(paths.socket_dir).parent_path());
        write_binary(paths.service_binary);
        write_binary(paths.mihomo);
        log = std::make_shared<FakeOperationsLog>();
    }

    static void write_binary(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::chmod(path.c_str(), 0755);
    }

    common::Result<PreparedService> prepare(std::vector<std::string> arguments = {"--owner-uid", "4242"}) {
        return prepare_service(paths, arguments, fake_operations(log));
    }

    test_support::TempDir root;
    ServicePaths paths;
    std::shared_ptr<FakeOperationsLog> log;
};

TEST(CommandLine, AcceptsOnlyOwnerUidWithAValidNonRootUid) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<uid_t> uid;
    };
    const Case cases[] = {
        {{"--owner-uid", "501"}, 501},
        {{"--owner-uid", "+501"}, 501},
        {{"--owner-uid", "4294967294"}, 4294967294u},
        // chown's "leave the owner unchanged": the socket would stay root's.
        {{"--owner-uid", "4294967295"}, std::nullopt},
        {{"--owner-uid", "+4294967295"}, std::nullopt},
        {{"--owner-uid", "0"}, std::nullopt},
        {{"--owner-uid", "+0"}, std::nullopt},
        {{"--owner-uid", ""}, std::nullopt},
        {{"--owner-uid", "+"}, std::nullopt},
        {{"--owner-uid", "++5"}, std::nullopt},
        {{"--owner-uid", "-5"}, std::nullopt},
        {{"--owner-uid", "5x"}, std::nullopt},
        {{"--owner-uid", " 501"}, std::nullopt},
        {{"--owner-uid", "501 "}, std::nullopt},
        {{"--owner-uid", "4294967296"}, std::nullopt},
        {{"--owner-uid", "99999999999999999999999"}, std::nullopt},
        {{"--owner-uid", "501", "extra"}, std::nullopt},
        {{"--owner", "501"}, std::nullopt},
        {{"501"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_owner_uid(c.arguments), c.uid) << ::testing::PrintToString(c.arguments);
    }
}

TEST_F(StartupTest, BinariesMustBeRootOwnedRegularFilesWritableOnlyByOwner) {
    EXPECT_TRUE(binary_is_root_owned(paths.mihomo));
    EXPECT_FALSE(binary_is_root_owned(paths.installation_dir + "/absent"));
    EXPECT_FALSE(binary_is_root_owned(paths.installation_dir));

    const std::string link = root.file("link");
    ASSERT_EQ(::symlink(paths.mihomo.c_str(), link.c_str()), 0);
    EXPECT_FALSE(binary_is_root_owned(link));

    struct Mode {
        mode_t mode;
        bool accepted;
    };
    for (const Mode m : {Mode{0755, true}, Mode{0700, true}, Mode{0775, false}, Mode{0757, false}}) {
        ::chmod(paths.mihomo.c_str(), m.mode);
        EXPECT_EQ(binary_is_root_owned(paths.mihomo), m.accepted) << std::oct << m.mode;
    }
    ::chmod(paths.mihomo.c_str(), 0755);
    ASSERT_EQ(::chown(paths.mihomo.c_str(), 1000, 0), 0);
    EXPECT_FALSE(binary_is_root_owned(paths.mihomo));

    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "installed TUN binaries are not root-owned");
}

TEST_F(StartupTest, NoOneButRootMayReplaceTheInstallationOrADirectoryAboveIt) {
    const std::string install = paths.installation_dir;
    const std::string parent = fs::path(install).parent_path().string();
    ASSERT_TRUE(installation_is_root_owned(install)) << "the temporary root must sit in a protected tree";

    struct Case {
        const char* name;
        std::string path;  // the directory changed
        mode_t mode;
        uid_t owner;
        bool accepted;
    };
    const Case cases[] = {
        {"installation of the user", install, 0755, kInstallingUid, false},
        {"installation group-writable", install, 0775, 0, false},
        {"installation writable by others", install, 0757, 0, false},
        {"installation sticky and world-writable", install, 01777, 0, false},
        {"installation 0700", install, 0700, 0, true},
        {"parent of the user", parent, 0755, kInstallingUid, false},
        {"parent group-writable", parent, 0775, 0, false},
        {"parent world-writable", parent, 0777, 0, false},
        // Like /tmp: only an entry's owner (root, checked below) may rename it there.
        {"parent sticky and world-writable", parent, 01777, 0, true},
        {"parent sticky but of the user", parent, 01777, kInstallingUid, false},
        {"temporary root of the user", root.path(), 0755, kInstallingUid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        EXPECT_EQ(installation_is_root_owned(install), c.accepted);
        auto prepared = prepare();
        EXPECT_EQ(static_cast<bool>(prepared), c.accepted);
        if (!prepared) {
            EXPECT_EQ(prepared.error().message, "TUN installation directory is not root-owned");
            EXPECT_FALSE(fs::exists(paths.run_dir));  // refused before anything was created
        }
        prepared = common::fail("dropped");  // closes the listener before the next case
        fs::remove_all(paths.run_dir);
        ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }

    // A symbolic link anywhere on the way is refused, even to a good directory, and so are a
    // missing directory and a relative path.
    const std::string link = root.file("linked-install");
    ASSERT_EQ(::symlink(install.c_str(), link.c_str()), 0);
    EXPECT_FALSE(installation_is_root_owned(link));
    EXPECT_FALSE(installation_is_root_owned(link + "/run"));
    EXPECT_FALSE(installation_is_root_owned(install + "/absent"));
    EXPECT_FALSE(installation_is_root_owned("relative/install"));
    EXPECT_TRUE(installation_is_root_owned(install + "/"));
    EXPECT_TRUE(installation_is_root_owned("/"));
}

TEST_F(StartupTest, RefusesBadArgumentsBeforeLookingAtTheInstallation) {
    fs::remove(paths.service_binary);
    auto refused = prepare({"--owner-uid", "0"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid installing user");
}

TEST_F(StartupTest, ServiceDirectoriesAreCreatedOrRepairedButNeverFollowedThroughLinks) {
    // An existing run directory with mode 0755 is accepted and tightened to 0700.
    fs::create_directory(paths.run_dir);
    ::chmod(paths.run_dir.c_str(), 0755);
    ASSERT_TRUE(ensure_service_directory(paths.run_dir, 0700));
    struct stat status {};
    ASSERT_EQ(::stat(paths.run_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // A symbolic link to a root-owned directory is refused, as is a directory of another user.
    const std::string link = root.file("linked-dir");
    ASSERT_EQ(::symlink(paths.run_dir.c_str(), link.c_str()), 0);
    EXPECT_EQ(ensure_service_directory(link, 0700).error().message, "TUN service directory is not root-owned");
    const std::string foreign = root.file("foreign");
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
    EXPECT_EQ(ensure_service_directory(foreign, 0700).error().message, "TUN service directory is not root-owned");

    // Only the last component is created.
    EXPECT_EQ(ensure_service_directory(root.file("missing/run"), 0700).error().message,
              "create TUN service directory: No such file or directory (os error 2)");
}

TEST_F(StartupTest, RepairsDnsThenFlushesOnlyWhenTheRestoreDidNot) {
    ASSERT_TRUE(prepare());
    EXPECT_EQ(log->restores, 1);
    EXPECT_EQ(log->flushes, 1);

    auto flushed_log = std::make_shared<FakeOperationsLog>();
    ASSERT_TRUE(prepare_service(paths, std::vector<std::string>{"--owner-uid", "4242"},
                                fake_operations(flushed_log, tun_dns::RestoreOutcome{.flushed = true})));
    EXPECT_EQ(flushed_log->flushes, 0);

    auto failing = prepare_service(paths, std::vector<std::string>{"--owner-uid", "4242"},
                                   fake_operations(log, common::fail("网络设置正在被修改，请重试")));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "网络设置正在被修改，请重试");

    auto flush_failing = prepare_service(paths, std::vector<std::string>{"--owner-uid", "4242"},
                                         fake_operations(log, tun_dns::RestoreOutcome{},
                                                         common::fail("清理 macOS DNS 缓存超时")));
    ASSERT_FALSE(flush_failing);
    EXPECT_EQ(flush_failing.error().message, "清理 macOS DNS 缓存超时");
}

TEST_F(StartupTest, RemovesStaleFilesAndBindsAProtectedSocket) {
    fs::create_directories(paths.run_dir);
    fs::create_directories(paths.socket_dir);
    for (const char* name : {"session.json", "controller.sock", "mihomo.log"}) {
        std::ofstream(paths.run_dir + "/" + name) << "stale";
    }
    std::ofstream(paths.run_dir + "/dns-backup.json") << "{}";
    std::ofstream(paths.control_socket) << "left by a crashed run";

    auto service = prepare();
    ASSERT_TRUE(service) << service.error().message;
    for (const char* name : {"session.json", "controller.sock", "mihomo.log"}) {
        EXPECT_FALSE(test_support::file_exists(paths.run_dir + "/" + name)) << name;
    }
    EXPECT_TRUE(test_support::file_exists(paths.run_dir + "/dns-backup.json"));

    struct stat status {};
    ASSERT_EQ(::lstat(paths.control_socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_uid, kInstallingUid);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(paths.socket_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(paths.run_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(StartupTest, AStaleDirectoryStopsStartUpAtThatFile) {
    fs::create_directories(paths.run_dir + "/mihomo.log");
    fs::create_directories(paths.socket_dir);
    std::ofstream(paths.run_dir + "/session.json") << "stale";
    std::ofstream(paths.run_dir + "/controller.sock") << "stale";
    std::ofstream(paths.control_socket) << "stale";
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "clean stale TUN service state: Is a directory (os error 21)");
    // The files before it are gone; the control socket, removed after it, is still there.
    EXPECT_FALSE(test_support::file_exists(paths.run_dir + "/session.json"));
    EXPECT_FALSE(test_support::file_exists(paths.run_dir + "/controller.sock"));
    EXPECT_TRUE(test_support::file_exists(paths.control_socket));
}

TEST_F(StartupTest, AControlSocketPathTooLongToBindIsAListenFailure) {
    // Every directory works with a long path; only a socket address has a small limit.
    const std::string deep = root.file(std::string(120, 'd'));
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0755);
    paths = ServicePaths::under_root(deep);
    fs::create_directories(paths.installation_dir);
    fs::create_directories(fs::path(paths.socket_dir).parent_path());
    write_binary(paths.service_binary);
    write_binary(paths.mihomo);
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "listen TUN service: File name too long (os error 36)");
}

// Connects as `uid` from a forked child and sends `frame`; returns what the service wrote
// back before closing. The child uses only system calls, since the parent has threads.
std::string exchange_as(uid_t uid, const std::string& socket_path, const std::string& frame) {
    int result_pipe[2];
    EXPECT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        if (uid != 0 && ::setuid(uid) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // A refused peer may be closed before it has written anything: then the write fails
        // (and must not raise SIGPIPE), and what follows still reads the nothing it got.
        ::signal(SIGPIPE, SIG_IGN);
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) && errno != EPIPE &&
            errno != ECONNRESET) {
            ::_exit(4);
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            if (::write(result_pipe[1], buffer, static_cast<size_t>(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(result_pipe[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    ::close(result_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client exit " << status;
    return received;
}

std::string frame(const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)} +
           body;
}

TEST_F(StartupTest, AcceptLoopAnswersStatusOnlyForTheInstallingUser) {
    auto service = prepare();
    ASSERT_TRUE(service) << service.error().message;
    common::Result<void> loop_end;
    std::thread loop([&] { loop_end = accept_connections(*service); });

    const std::string status = frame(R"({"command":"status"})");
    const std::string expected = frame(R"({"protocol_version":14,"pid":null,"body":null,"error":null})");
    EXPECT_EQ(exchange_as(kInstallingUid, paths.control_socket, status), expected);
    // Root is not the installing user either: closed without a reply.
    EXPECT_EQ(exchange_as(0, paths.control_socket, status), "");
    // Malformed frames are dropped without a reply, and the service keeps serving.
    EXPECT_EQ(exchange_as(kInstallingUid, paths.control_socket, std::string(4, '\0')), "");
    EXPECT_EQ(exchange_as(kInstallingUid, paths.control_socket, frame("{\"command\":\"verify\",\"pid\":-1}")), "");
    EXPECT_EQ(exchange_as(kInstallingUid, paths.control_socket, frame("{\"command\":")), "");
    {
        std::lock_guard lock(service->slot->mutex);
        service->slot->session.emplace();
        service->slot->session->pid = 1234;
    }
    EXPECT_EQ(exchange_as(kInstallingUid, paths.control_socket, status),
              frame(R"({"protocol_version":14,"pid":1234,"body":null,"error":null})"));

    ::shutdown(service->listener.get(), SHUT_RDWR);
    loop.join();
    ASSERT_FALSE(loop_end);
    EXPECT_EQ(loop_end.error().message.rfind("accept TUN service connection: ", 0), 0u) << loop_end.error().message;
}

TEST_F(StartupTest, RefusesToRunWithoutRoot) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(kInstallingUid) != 0) ::_exit(2);
        auto refused = prepare();
        ::_exit(!refused && refused.error().message == "TUN service must run as a system LaunchDaemon" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
