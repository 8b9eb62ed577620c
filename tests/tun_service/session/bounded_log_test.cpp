// The core's log stays under its cap while the start-up watch still reads the same head and
// tail, and the pump never makes a flooding core wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "support/same_text.hpp"
#include "tun_service/session/bounded_log.hpp"
#include "tun_service/session/log_pump.hpp"
#include "tun_service/session/session_log.hpp"

namespace {

using tun_service::kLogHeadBytes;
using tun_service::kLogTailBytes;

constexpr std::size_t kSmallCap = 1024 * 1024;

common::UniqueFd open_log(const std::string& path) {
    return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

std::size_t file_size(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// Writes all of `bytes` to a non-blocking pipe, failing when it stays full for two seconds:
// a pump that stopped reading fails the test instead of hanging it.
bool write_soon(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd watched{fd, POLLOUT, 0};
        if (::poll(&watched, 1, 2000) != 1) return false;
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Numbered lines, so any lost, repeated or reordered piece shows in the comparison.
std::string numbered_lines(std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(BoundedLog, KeepsTheHeadAndTheLatestTailWithinTheCap) {
    struct Case {
        const char* name;
        std::size_t total;  // bytes appended, in pieces of `piece`
        std::size_t piece;
    };
    const std::vector<Case> cases = {
        {"under the cap", kSmallCap / 2, 4096},
        {"exactly the cap", kSmallCap, 8192},
        {"many times the cap, small pieces", 5 * kSmallCap + 17, 1000},
        {"many times the cap, pieces larger than the tail", 5 * kSmallCap + 3, tun_service::kLogPumpChunk},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test_support::TempDir dir;
        const std::string path = dir.file("mihomo.log");
        const std::string everything = numbered_lines(0, test_case.total / 10 + 1).substr(0, test_case.total);
        {
            tun_service::BoundedLog log(open_log(path), kSmallCap);
            for (std::size_t at = 0; at < everything.size(); at += test_case.piece) {
                const std::string_view piece = std::string_view(everything).substr(at, test_case.piece);
                log.append(piece);
                ASSERT_LE(log.size(), kSmallCap);
            }
        }
        const std::string kept = test_support::read_file(path);
        EXPECT_LE(kept.size(), kSmallCap);
        if (everything.size() <= kSmallCap) {
            EXPECT_SAME_TEXT(kept, everything);
        } else {
            EXPECT_SAME_TEXT(kept.substr(0, kLogHeadBytes), everything.substr(0, kLogHeadBytes));
            EXPECT_SAME_TEXT(kept.substr(kept.size() - kLogTailBytes), everything.substr(everything.size() - kLogTailBytes));
        }
        // The watch's own readers see the same windows.
        const auto run_directory = tun_service::RunDirectory::open(dir.path()).value();
        auto head = tun_service::read_log_head(run_directory, "mihomo.log");
        ASSERT_TRUE(head);
        EXPECT_SAME_TEXT(*head, everything.substr(0, kLogHeadBytes));
        const auto tail = tun_service::read_log_tail(run_directory, "mihomo.log");
        ASSERT_TRUE(tail);
        EXPECT_SAME_TEXT(*tail, everything.substr(everything.size() - std::min(everything.size(), kLogTailBytes)));
    }
}

TEST(LogPump, AFloodingWriterNeverWaitsAndTheFileStaysBounded) {
    const test_support::Watchdog watchdog(std::chrono::seconds(10), "the test");
    test_support::TempDir dir;
    const std::string path = dir.file("mihomo.log");
    auto started = tun_service::LogPump::start(open_log(path), kSmallCap);
    ASSERT_TRUE(started) << started.error().message;
    const std::string head_line = "DNS server(UDP) listening at: 127.0.0.1:53\n";
    const std::string last_line = "the very last line\n";
    {
        common::UniqueFd writer = std::move(started->write_end);
        ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
        ASSERT_TRUE(write_soon(writer.get(), head_line));
        const std::string block(64 * 1024, 'x');
        // Twenty times the cap, and the pipe never stays full: the pump keeps draining.
        for (std::size_t written = 0; written < 20 * kSmallCap; written += block.size()) {
            ASSERT_TRUE(write_soon(writer.get(), block));
        }
        ASSERT_TRUE(write_soon(writer.get(), last_line));
    }
    started->pump->stop();
    const std::string kept = test_support::read_file(path);
    EXPECT_LE(kept.size(), kSmallCap);
    EXPECT_TRUE(kept.starts_with(head_line));
    EXPECT_TRUE(kept.ends_with(last_line));
    EXPECT_LE(file_size(path), kSmallCap);
}

TEST(LogPump, StopEndsEvenWhileAWriterStillHoldsThePipe) {
    const test_support::Watchdog watchdog(std::chrono::seconds(10), "the test");
    test_support::TempDir dir;
    auto started = tun_service::LogPump::start(open_log(dir.file("mihomo.log")), kSmallCap);
    ASSERT_TRUE(started);
    ASSERT_EQ(::write(started->write_end.get(), "kept\n", 5), 5);
    const auto begin = std::chrono::steady_clock::now();
    started->pump->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(test_support::read_file(dir.file("mihomo.log")), "kept\n");
}

}  // namespace
