#include "tun_dns/route_interface.hpp"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"

namespace {

using tun_dns::route_interface_with;

TEST(ValidInterface, AcceptsOnlyTheNameAlphabet) {
    for (const char* good : {"en0", "utun4", "bridge100", "a-b.c_d", "X"}) EXPECT_TRUE(tun_dns::valid_interface(good)) << good;
    for (const char* bad : {"", "en 0", "en0\n", "en/0", "ené", "en0:"}) EXPECT_FALSE(tun_dns::valid_interface(bad)) << bad;
}

TEST(RouteOutput, FirstInterfaceLineDecides) {
    struct Case {
        const char* output;
        std::optional<std::string> interface;
    };
    const Case cases[] = {
        {"   route to: 10.0.0.1\n  interface: en0\n  flags: <UP>\n", "en0"},
        {"  interface: en0\r\n", "en0"},
        {"interface:utun3", "utun3"},
        {"\tinterface:\t en1 \t\n", "en1"},
        {"  interface:\n  interface: en0\n", std::nullopt},
        {"  Interface: en0\n", std::nullopt},
        {"  interface: en 0\n", std::nullopt},
        {"  interface: en0\xff\n", std::nullopt},
        {"gateway: 10.0.0.1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun_dns::interface_from_route_output(c.output), c.interface) << c.output;
    }
}

TEST(RouteInterface, RunsTheToolAndReadsItsAnswer) {
    test_support::TempDir dir;
    const std::string args = dir.file("args");
    // Records its arguments and answers like route does.
    const auto tool = dir.script("route", "printf '%s\\n' \"$*\" > " + args + "\nprintf '   route to: x\\n  interface: en7\\r\\n'\n");

    auto v4 = route_interface_with(tool, "10.1.2.3");
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(*v4, "en7");
    EXPECT_EQ(test_support::read_file(args), "-n get 10.1.2.3\n");

    auto v6 = route_interface_with(tool, "fd00::53");
    ASSERT_TRUE(v6) << v6.error().message;
    EXPECT_EQ(test_support::read_file(args), "-n get -inet6 fd00::53\n");
}

TEST(RouteInterface, EachFailureHasItsMessage) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const std::string marker = dir.file("ran");
    struct Case {
        const char* name;
        std::string address;
        std::string body;  // empty: the program does not exist
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not an address", "10.0.0.256", "touch " + marker + "\n", "专用 DNS 服务器不是有效 IP 地址"},
        {"zone suffix", "fe80::1%en0", "touch " + marker + "\n", "专用 DNS 服务器不是有效 IP 地址"},
        {"brackets", "[fd00::1]", "touch " + marker + "\n", "专用 DNS 服务器不是有效 IP 地址"},
        {"missing tool", "10.0.0.1", "", "无法读取专用 DNS 的原始出口网卡"},
        {"good line but exit 1", "10.0.0.1", "echo 'interface: en0'\nexit 1\n", "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动"},
        {"killed by a signal", "10.0.0.1", "echo 'interface: en0'\nkill -KILL $$\n", "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动"},
        {"no interface line", "10.0.0.1", "echo 'gateway: 10.0.0.254'\n", "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动"},
        {"first line empty, later one good", "10.0.0.1", "echo 'interface:'\necho 'interface: en0'\n",
         "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动"},
        // 64 KiB of output are kept; the interface line straddles that limit ("...en012|3").
        {"interface line cut by the output limit", "10.0.0.1",
         "head -c 65519 /dev/zero | tr '\\0' x\nprintf '\\ninterface: en0123\\n'\n",
         "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = c.body.empty() ? dir.file("absent") : dir.script("route", c.body);
        auto result = route_interface_with(tool, c.address);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_FALSE(test_support::file_exists(marker)) << "the tool ran for an invalid address";
}

TEST(RouteInterface, AHangingToolIsKilledAfterAboutOneSecond) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    const std::string grandchild = dir.file("grandchild.pid");
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"the tool itself hangs", "echo 'interface: en0'\nexec sleep 30\n"},
        // The child exits at once but leaves a grandchild holding the output pipe open.
        {"a grandchild keeps the pipe", "echo 'interface: en0'\nsleep 30 &\necho $! > " + grandchild + "\nexit 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tool = dir.script("route", c.body);
        const auto started = std::chrono::steady_clock::now();
        auto result = route_interface_with(tool, "10.0.0.1");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(3));
        if (std::string(c.name) == "the tool itself hangs") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "读取专用 DNS 原始出口网卡超时");
            EXPECT_GE(took, std::chrono::milliseconds(900));
        } else {
            EXPECT_TRUE(result && *result == "en0") << (result ? *result : result.error().message);
            ::kill(std::stoi(test_support::read_file(grandchild)), SIGKILL);
        }
    }
}

TEST(RouteInterface, AToolThatKeepsItsPipeFullIsKilledWithinItsSecond) {
    const test_support::Watchdog watchdog(std::chrono::seconds(5), "the test");
    test_support::TempDir dir;
    // A valid answer first, then output that never stops: the flood must neither stretch the
    // second nor turn into an answer.
    const auto tool = dir.script("route", "echo 'interface: en0'\nexec cat /dev/zero\n");
    const auto started = std::chrono::steady_clock::now();
    auto result = route_interface_with(tool, "10.0.0.1");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "读取专用 DNS 原始出口网卡超时");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
