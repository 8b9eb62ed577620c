#include "tun_dns/flush_dns_cache.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using tun_dns::FlushCommand;
using tun_dns::flush_dns_cache_with;

TEST(FlushDnsCache, RunsBothToolsInOrderAndEachToCompletion) {
    test_support::TempDir dir;
    const std::string log = dir.file("log");
    // The first tool only records that it finished after a pause; the second checks that.
    const auto first = dir.script("first", "sleep 0.1; echo \"first $1\" >> " + log + "\n");
    const auto second = dir.script("second", "grep -q first " + log + " && echo \"second $1 $2\" >> " + log + "\n");
    ASSERT_TRUE(flush_dns_cache_with({{first, {"-flushcache"}}, {second, {"-HUP", "mDNSResponder"}}}));
    EXPECT_EQ(test_support::read_file(log), "first -flushcache\nsecond -HUP mDNSResponder\n");
}

TEST(FlushDnsCache, EachFailureHasItsMessageAndStopsTheSequence) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const std::string marker = dir.file("second-ran");
    const auto second = dir.script("second", "touch " + marker + "\n");
    struct Case {
        std::string first_body;  // empty: the program does not exist
        std::string message;
    };
    const Case cases[] = {
        {"exit 1\n", "清理 macOS DNS 缓存失败"},
        {"kill -KILL $$\n", "清理 macOS DNS 缓存失败"},
        {"", "清理 macOS DNS 缓存失败: No such file or directory (os error 2)"},
        {"exec sleep 30\n", "清理 macOS DNS 缓存超时"},
    };
    for (const auto& c : cases) {
        const std::string first = c.first_body.empty() ? dir.file("absent") : dir.script("first", c.first_body);
        const auto started = std::chrono::steady_clock::now();
        auto result = flush_dns_cache_with({{first, {}}, {second, {}}});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result) << c.first_body;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(test_support::file_exists(marker)) << "second tool ran after: " << c.first_body;
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

TEST(FlushDnsCache, AToolThatNeverStopsWritingIsKilledAfterItsSecond) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const auto flooding = dir.script("first", "exec cat /dev/zero\n");
    const auto started = std::chrono::steady_clock::now();
    auto result = flush_dns_cache_with({{flooding, {}}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "清理 macOS DNS 缓存超时");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
