// Gathered writes: the pieces arrive whole and in order however the descriptor splits the
// write, and the bounded form gives up on a peer that takes nothing instead of waiting for
// ever, with no socket time-out set.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd_io.hpp"
#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

struct Ends {
    common::UniqueFd reader;
    common::UniqueFd writer;
};

Ends socket_ends() {
    int ends[2];
    // Plain SOCK_STREAM: macOS has no SOCK_CLOEXEC, and nothing here spawns a child.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Where the guard against SIGPIPE is per socket, the vanished peer below needs it.
    EXPECT_TRUE(common::suppress_sigpipe(ends[1]));
    return {common::UniqueFd(ends[0]), common::UniqueFd(ends[1])};
}

Ends pipe_ends() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    return {common::UniqueFd(ends[0]), common::UniqueFd(ends[1])};
}

TEST(GatheredWrite, PiecesArriveWholeAndInOrderThroughPartialWrites) {
    // Far more than a socket or pipe buffer holds, read in small steps, so the write is cut
    // inside pieces and between them many times over.
    std::string body(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string header = "HEAD";
    const std::string empty;
    const std::string tail = "tail";
    const std::span<const char> pieces[] = {header, empty, body, tail};
    const std::string expected = header + body + tail;

    struct Case {
        const char* name;
        std::function<Ends()> make;
        bool bounded;
    };
    const Case cases[] = {
        {"socket", socket_ends, false},
        {"socket, bounded", socket_ends, true},
        {"pipe", pipe_ends, false},
        {"pipe, bounded", pipe_ends, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends = c.make();
        std::string received;
        std::thread reader([&] {
            char chunk[7000];
            for (;;) {
                const ssize_t n = ::read(ends.reader.get(), chunk, sizeof chunk);
                if (n <= 0) return;
                received.append(chunk, static_cast<std::size_t>(n));
            }
        });
        auto written = c.bounded ? common::write_gathered_within(ends.writer.get(), pieces, 2000ms)
                                 : common::write_gathered(ends.writer.get(), pieces);
        ends.writer.reset();
        reader.join();
        EXPECT_TRUE(written) << written.error().message;
        EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
    }
}

TEST(GatheredWrite, TheBoundedWriteGivesUpOnAPeerThatTakesNothing) {
    const std::string large(4 * 1024 * 1024, 'x');
    const std::span<const char> pieces[] = {large};

    Ends stalled = socket_ends();
    auto given_up = common::write_gathered_within(stalled.writer.get(), pieces, 100ms);
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().message, common::os_error_text(EAGAIN));

    Ends vanished = socket_ends();
    vanished.reader.reset();
    auto refused = common::write_gathered_within(vanished.writer.get(), pieces, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, common::os_error_text(EPIPE));
}

}  // namespace
