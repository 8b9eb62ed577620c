#include "tun_connectivity/verify_connectivity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/deadline.hpp"
#include "script_dir.hpp"
#include "support/watchdog.hpp"

namespace tun_connectivity {
namespace {

using namespace std::chrono_literals;
using testing::ScriptDir;
using testing::process_gone;

constexpr const char* kFirst = "https://first.test/generate_204";
constexpr const char* kSecond = "https://second.test/generate_204";
constexpr const char* kHttpsTitle = "全局代理 HTTPS 连通性验证失败。";
constexpr const char* kDnsTitle = "全局代理的系统 DNS 解析失败。";

constexpr const char* kSwitched = "printf 'resolver #1\\n  nameserver[0] : 127.0.0.1\\n'";

// Stand-in tools: scutil runs `scutil_behaviour`; curl logs its URL (the 15th argument) and
// its pid, then runs the behaviour given for that URL.
struct Tools {
    ScriptDir dir;
    VerificationTools tools;

    Tools(const std::string& scutil_behaviour, const std::string& first_curl,
          const std::string& second_curl) {
        tools.scutil_program =
            dir.script("scutil", "echo $$ >> " + dir.file("pids") + "\n" + scutil_behaviour);
        tools.curl_program = dir.script(
            "curl", "echo \"${15}\" >> " + dir.file("urls") + "\necho $$ >> " + dir.file("pids") +
                        "\ncase \"${15}\" in\n  " + kFirst + ") " + first_curl + " ;;\n  " +
                        kSecond + ") " + second_curl + " ;;\nesac");
        tools.endpoints = {kFirst, kSecond};
    }

    std::vector<std::string> urls() const { return dir.lines("urls"); }

    bool all_children_gone() const {
        for (const auto& pid : dir.lines("pids")) {
            if (!process_gone(pid)) return false;
        }
        return true;
    }
};

std::string answer(const std::string& write_out, int code) {
    return "printf '" + write_out + "'; exit " + std::to_string(code);
}

TEST(VerifyConnectivity, SucceedsOnTheFirstEndpointThatAnswers204) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"preferred answers", answer("204 0.001 0.002 0.003 0.004", 0), "exit 99", {kFirst}},
        {"fallback answers after a connection failure", answer("000 0.001 0 0 0.002", 7),
         answer("204 0.001 0.002 0.003 0.004", 0), {kFirst, kSecond}},
        {"fallback answers after a hang-up", "kill -KILL $$", answer("204 0 0 0 0", 0),
         {kFirst, kSecond}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools(kSwitched, c.first, c.second);
        const auto result = verify_connectivity_with(tools.tools);
        EXPECT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(tools.urls(), c.urls);
        EXPECT_TRUE(tools.all_children_gone());
    }
}

TEST(VerifyConnectivity, FailureNamesEveryEndpointUnderTheRightTitle) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string message;
    };
    const Case cases[] = {
        {"both fail to resolve", answer("000 0 0 0 0.001", 6), answer("000 0 0 0 0.002", 6),
         std::string(kDnsTitle) +
             "first.test：DNS 解析失败（curl=6，HTTP=000；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=0.001）；"
             "second.test：DNS 解析失败（curl=6，HTTP=000；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=0.002）"},
        {"one fails to resolve, one to connect", answer("000 0 0 0 0.001", 6),
         answer("000 0.004 0 0 0.005", 7),
         std::string(kHttpsTitle) +
             "first.test：DNS 解析失败（curl=6，HTTP=000；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=0.001）；"
             "second.test：连接失败（curl=7，HTTP=000；累计秒 DNS=0.004/TCP=0.000/TLS=0.000/总计=0.005）"},
        {"200 instead of 204, then a time-out", answer("200 0.01 0.02 0.03 0.04", 0),
         answer("000 0.01 0.052 0 3.001", 28),
         std::string(kHttpsTitle) +
             "first.test：HTTP 响应不符合预期（curl=0，HTTP=200；累计秒 DNS=0.010/TCP=0.020/TLS=0.030/总计=0.040）；"
             "second.test：请求超时（curl=28，HTTP=000；累计秒 DNS=0.010/TCP=0.052/TLS=0.000/总计=3.001"
             "；已记录 TCP 完成，TLS 未记录完成）"},
        {"204 with a failing exit code, then unparsed output", answer("204 0 0 0 0", 56),
         answer("204", 0),
         std::string(kHttpsTitle) +
             "first.test：连接失败（curl=56，HTTP=204；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=0.000）；"
             "second.test：HTTP 响应不符合预期（curl=0，HTTP=未知）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools(kSwitched, c.first, c.second);
        const auto result = verify_connectivity_with(tools.tools);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(tools.urls(), (std::vector<std::string>{kFirst, kSecond}));
    }
}

TEST(VerifyConnectivity, RunsCurlWithTheFixedArguments) {
    Tools tools(kSwitched, "", "");
    tools.tools.curl_program = tools.dir.script(
        "curl-args", "for a in \"$@\"; do echo \"$a\" >> " + tools.dir.file("args") +
                         "; done\nprintf '204 0 0 0 0'");
    ASSERT_TRUE(verify_connectivity_with(tools.tools).has_value());
    EXPECT_EQ(tools.dir.lines("args"),
              (std::vector<std::string>{
                  "--disable", "--noproxy", "*", "--ipv4", "--connect-timeout", "2", "--max-time",
                  "3", "--silent", "--show-error", "--output", "/dev/null", "--write-out",
                  "%{http_code} %{time_namelookup} %{time_connect} %{time_appconnect} %{time_total}",
                  kFirst}));
}

TEST(VerifyConnectivity, SystemDnsNotSwitchedStopsBeforeCurl) {
    // Attempts go on until the DNS budget is spent, so on a loaded machine the last one can be
    // cut by it and end as a time-out, which hides the answer before it. Such a run proves
    // nothing about the reason and is tried again.
    const std::string cut = "系统默认 DNS 尚未切换到全局代理：scutil 执行超时";
    for (int run = 0; run < 5; ++run) {
        Tools tools("printf 'resolver #1\\n  nameserver[0] : 192.168.1.1\\n'", "exit 0", "exit 0");
        VerificationBudget budget;
        budget.dns = 300ms;
        const auto result = verify_connectivity_with(tools.tools, budget);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(tools.urls().empty());
        if (result.error().message == cut) continue;
        EXPECT_EQ(result.error().message, "系统默认 DNS 尚未切换到全局代理");
        return;
    }
    ADD_FAILURE() << "every run's last attempt was cut by the budget";
}

TEST(VerifyConnectivity, EndpointsAfterTheOverallDeadlineAreNotRun) {
    {
        // The preferred endpoint hangs past the overall deadline.
        Tools tools(kSwitched, "exec sleep 30", "exit 0");
        VerificationBudget budget;
        budget.overall = 500ms;
        const auto result = verify_connectivity_with(tools.tools, budget);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  std::string(kHttpsTitle) +
                      "first.test：执行超时（curl=未返回，HTTP=未知）；second.test：未执行（总验证期限已到）");
        EXPECT_EQ(tools.urls(), (std::vector<std::string>{kFirst}));
        EXPECT_TRUE(tools.all_children_gone());
    }
    {
        // The DNS switch shows only after the overall deadline: nothing is fetched, and
        // endpoints that were not run are not counted as DNS failures.
        Tools tools(std::string("sleep 0.5; ") + kSwitched, "exit 6", "exit 6");
        VerificationBudget budget;
        budget.overall = 300ms;
        const auto result = verify_connectivity_with(tools.tools, budget);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  std::string(kHttpsTitle) +
                      "first.test：未执行（总验证期限已到）；second.test：未执行（总验证期限已到）");
        EXPECT_TRUE(tools.urls().empty());
    }
}

double seconds_since(common::Instant start) {
    return std::chrono::duration<double>(common::now() - start).count();
}

// With the real time limits: whatever the tools do, a verification ends within about 8 s.
TEST(VerifyConnectivity, HangingToolsAreCutOffInTime) {
    const test_support::Watchdog watchdog(std::chrono::seconds(20), "the test");
    {
        Tools tools("exec sleep 60", "exit 0", "exit 0");
        const auto start = common::now();
        const auto result = verify_connectivity_with(tools.tools);
        const double elapsed = seconds_since(start);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "系统默认 DNS 尚未切换到全局代理：scutil 执行超时");
        EXPECT_GE(elapsed, 1.9);
        EXPECT_LT(elapsed, 4.0);
        EXPECT_TRUE(tools.all_children_gone());
    }
    {
        // scutil answers late in its first attempt, then each curl hangs until it is cut off.
        Tools tools(std::string("sleep 0.6; ") + kSwitched, "exec sleep 60", "exec sleep 60");
        const auto start = common::now();
        const auto result = verify_connectivity_with(tools.tools);
        const double elapsed = seconds_since(start);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message,
                  std::string(kHttpsTitle) +
                      "first.test：执行超时（curl=未返回，HTTP=未知）；second.test：执行超时（curl=未返回，HTTP=未知）");
        EXPECT_GE(elapsed, 6.0);
        EXPECT_LT(elapsed, 10.0);
        EXPECT_TRUE(tools.all_children_gone());
    }
}

}  // namespace
}  // namespace tun_connectivity
