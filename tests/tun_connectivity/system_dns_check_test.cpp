#include "tun_connectivity/system_dns_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "script_dir.hpp"
#include "support/watchdog.hpp"

namespace tun_connectivity {
namespace {

using namespace std::chrono_literals;
using testing::ScriptDir;

constexpr const char* kNotSwitched = "系统默认 DNS 尚未切换到全局代理";

// What scutil --dns prints on a Mac whose default resolver is the proxy core.
constexpr const char* kSwitchedOutput =
    "DNS configuration\n"
    "\n"
    "resolver #1\n"
    "  search domain[0] : lan\n"
    "  nameserver[0] : 127.0.0.1\n"
    "  if_index : 15 (en0)\n"
    "  flags    : Request A records\n"
    "  reach    : 0x00030002 (Reachable,Local Address,Directly Reachable Address)\n"
    "\n"
    "resolver #2\n"
    "  domain   : local\n"
    "  options  : mdns\n"
    "  timeout  : 5\n"
    "  order    : 300000\n"
    "\n"
    "DNS configuration (for scoped queries)\n"
    "\n"
    "resolver #1\n"
    "  nameserver[0] : 192.168.1.1\n"
    "  if_index : 15 (en0)\n";

TEST(DefaultResolverSwitched, JudgesTheFirstDefaultSection) {
    struct Case {
        const char* name;
        std::string output;
        bool switched;
    };
    const Case cases[] = {
        {"typical switched output", kSwitchedOutput, true},
        {"domain-specific section first is skipped",
         "resolver #1\n  domain : local\n  nameserver[0] : 10.0.0.1\n"
         "resolver #2\n  nameserver[0] : 127.0.0.1\n",
         true},
        {"proxy plus another server",
         "resolver #1\n  nameserver[0] : 127.0.0.1\n  nameserver[1] : 192.168.1.1\n", false},
        {"IPv6 loopback does not count", "resolver #1\n  nameserver[0] : ::1\n", false},
        {"another default resolver", "resolver #1\n  nameserver[0] : 192.168.1.1\n", false},
        {"domain \".\" is a default section",
         "resolver #1\n  domain : .\n  nameserver[0] : 127.0.0.1\n", true},
        {"empty domain is a default section",
         "resolver #1\n  domain :\n  nameserver[0] : 127.0.0.1\n", true},
        {"section without nameservers is passed over",
         "resolver #1\n  options : mdns\nresolver #2\n  nameserver[0] : 127.0.0.1\n", true},
        {"only scoped sections",
         "DNS configuration (for scoped queries)\nresolver #1\n  nameserver[0] : 127.0.0.1\n",
         false},
        {"scoped proxy does not hide the real default",
         "resolver #1\n  nameserver[0] : 192.168.1.1\n"
         "DNS configuration (for scoped queries)\nresolver #1\n  nameserver[0] : 127.0.0.1\n",
         false},
        {"CR LF lines", "resolver #1\r\n  domain : .\r\n  nameserver[0] : 127.0.0.1\r\n", true},
        {"CR LF lines with another server",
         "resolver #1\r\n  nameserver[0] : 127.0.0.1\r\n  nameserver[1] : 10.0.0.1\r\n", false},
        {"nameserver before any section is ignored", "nameserver[0] : 127.0.0.1\n", false},
        {"no sections at all", "No DNS configuration available\n", false},
        {"empty output", "", false},
        {"invalid UTF-8 in a value makes the section domain-specific",
         "resolver #1\n  domain : \xff\n  nameserver[0] : 127.0.0.1\n", false},
        {"invalid UTF-8 elsewhere is harmless",
         "\xc3\x28 junk\nresolver #1\n  flags : \xe0\x80\n  nameserver[0] : 127.0.0.1\n", true},
        {"no space around the colon", "resolver #1\nnameserver[0]:127.0.0.1\n", true},
        {"a bare \"nameserver\" key is not a nameserver",
         "resolver #1\n  nameserver : 10.0.0.1\n  nameserver[0] : 127.0.0.1\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_resolver_switched(c.output), c.switched) << c.name;
    }
}

TEST(ParseResolverSections, KeepsNameserversInOrderWithTheirColons) {
    const auto sections = parse_resolver_sections(
        "resolver #1\n  domain : corp.example\n  nameserver[0] : fd00::53\n"
        "  nameserver[1] : 10.1.2.3\n"
        "resolver #2\n  nameserver[0] : fe80::1%en0\n");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_TRUE(sections[0].domain_specific);
    EXPECT_EQ(sections[0].nameservers, (std::vector<std::string>{"fd00::53", "10.1.2.3"}));
    EXPECT_FALSE(sections[1].domain_specific);
    EXPECT_EQ(sections[1].nameservers, (std::vector<std::string>{"fe80::1%en0"}));
}

// A stand-in scutil that logs each start (monotonic nanoseconds) and then runs `behaviour`.
std::string scutil_script(const ScriptDir& dir, const std::string& behaviour) {
    return dir.script("scutil", "cat /proc/uptime >> " + dir.file("starts") + "\n" +
                                    "[ \"$1\" = --dns ] || exit 99\n" + behaviour);
}

std::vector<double> start_times(const ScriptDir& dir) {
    std::vector<double> times;
    for (const auto& line : dir.lines("starts")) times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

TEST(WaitForSystemDns, ReportsTheLastAttemptsReason) {
    const test_support::Watchdog watchdog(std::chrono::seconds(10), "the test");
    struct Case {
        const char* name;
        std::string behaviour;
        std::string message;  // empty: success
    };
    const Case cases[] = {
        {"switched", std::string("printf '") + "resolver #1\\n nameserver[0] : 127.0.0.1\\n'", ""},
        {"not switched", "printf 'resolver #1\\n nameserver[0] : 192.168.1.1\\n'", kNotSwitched},
        {"exit code", "exit 3", std::string(kNotSwitched) + "：scutil 退出码 3"},
        {"signal", "kill -KILL $$", std::string(kNotSwitched) + "：scutil 退出码 未返回"},
        {"hangs", "exec sleep 30", std::string(kNotSwitched) + "：scutil 执行超时"},
        {"floods", "exec cat /dev/zero", std::string(kNotSwitched) + "：scutil 检查输出超过限制"},
    };
    const std::string timed_out = std::string(kNotSwitched) + "：scutil 执行超时";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One attempt only: its pause runs to the deadline, so no later attempt can be cut
        // short by the deadline and change the reason. On a loaded machine that one attempt
        // can still be cut before the script has run; such a run proves nothing unless a
        // time-out is what the case expects, and is tried again.
        bool judged = false;
        for (int run = 0; run < 5 && !judged; ++run) {
            ScriptDir dir;
            const auto result =
                wait_for_system_dns_with(scutil_script(dir, c.behaviour), common::deadline_after(100ms));
            if (!result && result.error().message == timed_out && c.message != timed_out) continue;
            judged = true;
            if (c.message.empty()) {
                EXPECT_TRUE(result.has_value()) << result.error().message;
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().message, c.message);
            }
        }
        EXPECT_TRUE(judged) << "every run's one attempt was cut by the deadline";
    }
}

TEST(WaitForSystemDns, MissingScutilIsNamed) {
    ScriptDir dir;
    const auto result = wait_for_system_dns_with(dir.file("scutil"), common::deadline_after(200ms));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, std::string(kNotSwitched) + "：scutil 无法启动检查命令");
}

TEST(WaitForSystemDns, AnswerWithoutSwitchClearsAnEarlierReason) {
    // Attempts go on until the deadline, so on a loaded machine the last one can be cut by it
    // and end as a time-out, which hides what the answer before it did. Such a run proves
    // nothing either way and is tried again; one run that ends in a pause must show no reason.
    const std::string timed_out = std::string(kNotSwitched) + "：scutil 执行超时";
    for (int run = 0; run < 5; ++run) {
        ScriptDir dir;
        // First attempt fails with exit code 3, every later one shows another default resolver.
        const std::string behaviour = "if [ ! -e " + dir.file("failed-once") + " ]; then touch " +
                                      dir.file("failed-once") +
                                      "; exit 3; fi\nprintf 'resolver #1\\n nameserver[0] : 10.0.0.1\\n'";
        const auto result =
            wait_for_system_dns_with(scutil_script(dir, behaviour), common::deadline_after(600ms));
        ASSERT_FALSE(result.has_value());
        if (result.error().message == timed_out) continue;
        EXPECT_EQ(result.error().message, kNotSwitched);
        EXPECT_GE(start_times(dir).size(), 2u);
        return;
    }
    ADD_FAILURE() << "every run's last attempt was cut by the deadline";
}

TEST(WaitForSystemDns, KeepsTryingUntilTheSwitchShows) {
    ScriptDir dir;
    const std::string behaviour =
        "n=$(wc -l < " + dir.file("starts") + ")\n"
        "if [ \"$n\" -lt 3 ]; then printf 'resolver #1\\n nameserver[0] : 10.0.0.1\\n'; "
        "else printf 'resolver #1\\n nameserver[0] : 127.0.0.1\\n'; fi";
    const auto result =
        wait_for_system_dns_with(scutil_script(dir, behaviour), common::deadline_after(5s));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(start_times(dir).size(), 3u);
}

TEST(WaitForSystemDns, AttemptsArePausedAndEachIsLimitedToOneSecond) {
    const test_support::Watchdog watchdog(std::chrono::seconds(10), "the test");
    {
        ScriptDir dir;
        (void)wait_for_system_dns_with(scutil_script(dir, "printf 'resolver #1\\n'"),
                                       common::deadline_after(700ms));
        const auto starts = start_times(dir);
        ASSERT_GE(starts.size(), 2u);
        EXPECT_LE(starts.size(), 8u);
        // /proc/uptime has a resolution of 10 ms.
        for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 0.09);
    }
    {
        ScriptDir dir;
        const auto begin = common::now();
        const auto result = wait_for_system_dns_with(scutil_script(dir, "exec sleep 30"),
                                                     common::deadline_after(2500ms));
        const double elapsed = std::chrono::duration<double>(common::now() - begin).count();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, std::string(kNotSwitched) + "：scutil 执行超时");
        EXPECT_EQ(start_times(dir).size(), 3u);  // cut at 1 s, 1 s, then the deadline
        EXPECT_LT(elapsed, 4.0);
    }
}

TEST(WaitForSystemDns, PastDeadlineFailsAtOnceWithoutRunningScutil) {
    ScriptDir dir;
    const auto result =
        wait_for_system_dns_with(scutil_script(dir, "exit 0"), common::now() - 1ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kNotSwitched);
    EXPECT_FALSE(dir.exists("starts"));
}

}  // namespace
}  // namespace tun_connectivity
