// The portable POSIX seams: descriptors created close-on-exec, Unix-socket addresses and
// connections, SIGPIPE on a vanished peer, error texts and the monotonic clock. The portable
// build variant runs these same tests over the fallbacks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/close_on_exec.hpp"
#include "common/deadline.hpp"
#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unix_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(CloseOnExec, EveryCreatedDescriptorIsMarked) {
    test_support::TempDir dir;
    auto pipe = common::make_pipe();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(close_on_exec(pipe->read_end.get()));
    EXPECT_TRUE(close_on_exec(pipe->write_end.get()));

    auto listener = common::listen_unix(dir.file("s"));
    ASSERT_TRUE(listener) << listener.error();
    auto client = common::connect_unix(dir.file("s"));
    ASSERT_TRUE(client) << client.error();
    auto served = common::accept_unix(listener->get());
    ASSERT_TRUE(served) << served.error();
    EXPECT_TRUE(close_on_exec(listener->get()));
    EXPECT_TRUE(close_on_exec(client->get()));
    EXPECT_TRUE(close_on_exec(served->get()));

    // And the connection carries bytes both ways.
    ASSERT_TRUE(common::write_all(client->get(), std::string_view("ping")));
    char buffer[4];
    ASSERT_TRUE(common::read_exact(served->get(), buffer));
    EXPECT_EQ(std::string_view(buffer, 4), "ping");
}

TEST(CloseOnExec, MarkingKeepsTheMarkAndFailsOnAClosedDescriptor) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(common::set_close_on_exec(fd));
    EXPECT_TRUE(common::set_close_on_exec(fd));
    EXPECT_TRUE(close_on_exec(fd));
    ::close(fd);
    auto closed = common::set_close_on_exec(fd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), EBADF);
}

TEST(UnixAddress, PathMustFitWithItsTerminatorAndNameOneFile) {
    struct Case {
        std::string path;
        int error;  // 0: accepted
    };
    const Case cases[] = {
        {"/tmp/s", 0},
        {std::string(kSunPathSize - 1, 'a'), 0},
        {std::string(kSunPathSize, 'a'), ENAMETOOLONG},
        {std::string(kSunPathSize + 40, 'a'), ENAMETOOLONG},
        {"", EINVAL},
        {std::string("/tmp/a\0b", 8), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        auto address = common::unix_address(c.path);
        if (c.error != 0) {
            ASSERT_FALSE(address);
            EXPECT_EQ(address.error(), c.error);
            continue;
        }
        ASSERT_TRUE(address);
        EXPECT_EQ(address->address.sun_family, AF_UNIX);
        EXPECT_EQ(std::string(address->address.sun_path), c.path);
        EXPECT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
    }
}

TEST(UnixSocket, ConnectAndListenReportWhatWentWrong) {
    test_support::TempDir dir;
    auto missing = common::connect_unix(dir.file("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);

    const std::string path = dir.file("s");
    {
        auto listener = common::listen_unix(path);
        ASSERT_TRUE(listener);
        auto again = common::listen_unix(path);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), EADDRINUSE);
    }
    // The socket file outlives its listener: nobody answers there any more.
    auto refused = common::connect_unix(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ECONNREFUSED);

    auto too_long = common::listen_unix(std::string(kSunPathSize, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), ENAMETOOLONG);
}

// Connects until the listener's queue is full (it never accepts); the connections made.
std::vector<common::UniqueFd> fill_queue(const std::string& path) {
    std::vector<common::UniqueFd> queued;
    for (int i = 0; i < 64; ++i) {
        auto client = common::connect_unix_before(path, common::deadline_after(50ms));
        if (!client) break;
        queued.push_back(std::move(*client));
    }
    return queued;
}

TEST(UnixSocket, AConnectUnderADeadlineNeverWaitsPastIt) {
    test_support::TempDir dir;
    auto missing = common::connect_unix_before(dir.file("absent"), common::deadline_after(1s));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);

    const std::string path = dir.file("s");
    // The smallest queue: a listener that stops accepting is full after a connection or two.
    auto listener = common::listen_unix(path, 0);
    ASSERT_TRUE(listener);
    auto queued = test_support::within(5s, "filling the queue", [&] { return fill_queue(path); });
    ASSERT_FALSE(queued.empty());
    ASSERT_LT(queued.size(), 64u) << "the queue never filled";
    for (const auto& client : queued) {
        EXPECT_EQ(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0) << "handed back in blocking mode";
        EXPECT_TRUE(close_on_exec(client.get()));
    }

    // Linux makes a connect to a full queue wait (EAGAIN, retried until the deadline); BSD
    // refuses it at once. Neither may outlast the deadline.
    const auto begin = common::now();
    auto full = test_support::within(5s, "connect to a full queue", [&] {
        return common::connect_unix_before(path, common::deadline_after(300ms));
    });
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error() == EAGAIN || full.error() == ECONNREFUSED) << full.error();
    EXPECT_LT(common::now() - begin, 2s);

    // Once a place frees up, the next connect gets it.
    ASSERT_TRUE(common::accept_unix(listener->get()));
    auto after = common::connect_unix_before(path, common::deadline_after(1s));
    EXPECT_TRUE(after) << after.error();
}

TEST(UnixSocket, WritingToAVanishedPeerIsAnErrorNotASignal) {
#if !defined(OSMIRA_HAVE_MSG_NOSIGNAL) && !defined(OSMIRA_HAVE_SO_NOSIGPIPE)
    GTEST_SKIP() << "no per-write or per-socket guard here; the programs ignore SIGPIPE";
#endif
    test_support::TempDir dir;
    auto listener = common::listen_unix(dir.file("s"));
    ASSERT_TRUE(listener);
    auto client = common::connect_unix(dir.file("s"));
    ASSERT_TRUE(client);
    {
        auto served = common::accept_unix(listener->get());
        ASSERT_TRUE(served);
    }
    auto previous = ::signal(SIGPIPE, SIG_DFL);
    const std::string data(1 << 16, 'x');
    auto written = common::write_all(client->get(), data);
    ::signal(SIGPIPE, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, common::os_error_text(EPIPE));
}

TEST(OsError, AnUnknownNumberStillGetsTheUsualForm) {
    const std::string text = common::os_error_text(123456);
    EXPECT_TRUE(text.starts_with("Unknown error")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 123456)")) << text;
}

TEST(Deadline, TheClockIsSteadyAndASleepEndsAtTheDeadline) {
    static_assert(common::MonotonicClock::is_steady);
    const auto first = common::now();
    const auto deadline = common::deadline_after(20ms);
    EXPECT_FALSE(common::has_passed(deadline));
    EXPECT_GT(common::time_left(deadline), 0ns);
    // The pause is far longer than the deadline; only the deadline may end this sleep.
    common::sleep_until_sooner(30s, deadline);
    EXPECT_TRUE(common::has_passed(deadline));
    EXPECT_EQ(common::time_left(deadline), 0ns);
    EXPECT_LT(common::now() - first, 10s);
}

}  // namespace
