// check_startup: the start-up watch over relayed "/configs" answers, with a hand-written log
// and a session placed straight into the slot.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tun_service/session/check_startup.hpp"

namespace {

using session_test::SessionWorld;

constexpr std::uint32_t kPid = 4242;
constexpr const char* kListening =
    "DNS server(UDP) listening at: 127.0.0.1:53\nDNS server(TCP) listening at: 127.0.0.1:53\n";

std::string answer_with_body(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

const std::string kReadyAnswer = answer_with_body(R"({"tun":{"auto-route":true,"enable":true}})");

struct Watch : SessionWorld {
    tun_service::ServiceContext service = context();

    void place_session(bool with_dns) {
        tun_service::ActiveSession session;
        session.pid = kPid;
        if (with_dns) session.dns = tun_dns::DnsContext{.snapshot = "s", .resolvers = {}, .search_domains = {}};
        std::lock_guard lock(slot->mutex);
        slot->session = session;
    }
    void log(const std::string& text) const { run_dir.write("mihomo.log", text); }

    common::Result<std::string> check(const std::string& answer, const std::string& path = "/configs",
                                      std::uint32_t pid = kPid) {
        return tun_service::check_startup(answer, path, service, pid, slot);
    }
    std::pair<bool, bool> flags() const {
        const auto session = this->session();
        return session ? std::pair{session->dns_applied, session->ready} : std::pair{false, false};
    }
};

TEST(CheckStartup, AnswersThatAreNotAReadyTunPassThroughUnchanged) {
    struct Case {
        const char* name;
        std::string path;
        std::string answer;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"other path, failed TUN", "/connections",
         answer_with_body(R"({"tun":{"enable":false}})"), "Start TUN listening error: file exists\n"},
        {"no blank line", "/configs", "HTTP/1.0 200 OK\r\n{\"tun\":{\"enable\":true,\"auto-route\":true}}",
         kListening},
        {"body not JSON", "/configs", answer_with_body("{\"tun\":"), kListening},
        {"ready body, NUL, junk", "/configs",
         answer_with_body(R"({"tun":{"auto-route":true,"enable":true}})" + std::string(1, '\0') + "junk"), kListening},
        {"auto-route false", "/configs", answer_with_body(R"({"tun":{"auto-route":false,"enable":true}})"),
         kListening},
        {"enable as text", "/configs", answer_with_body(R"({"tun":{"auto-route":true,"enable":"true"}})"),
         kListening},
        {"tun not an object", "/configs", answer_with_body(R"({"tun":true})"), kListening},
        {"TUN off without failure line", "/configs", answer_with_body(R"({"tun":{"enable":false}})"), ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Watch watch;
        watch.place_session(true);
        watch.log(test_case.log);
        auto result = watch.check(test_case.answer, test_case.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, test_case.answer);
        EXPECT_EQ(watch.flags(), (std::pair{false, false}));
        EXPECT_TRUE(watch.platform->calls().empty());
    }
}

TEST(CheckStartup, RelayFailuresPassThrough) {
    Watch watch;
    watch.place_session(true);
    auto result = tun_service::check_startup(common::fail("TUN controller response invalid"), "/configs",
                                             watch.service, kPid, watch.slot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "TUN controller response invalid");
}

TEST(CheckStartup, AFailedTunStartBecomesTheUsersMessage) {
    Watch watch;
    watch.place_session(true);
    // The window is the last 16 KiB: an older failure line further up is not seen.
    watch.log("Start TUN listening error: permission denied\n" + std::string(20000, 'x') +
              "\nlevel=error msg=\"Start TUN listening error: configure tun interface: address already in use\"\n");
    auto result = watch.check(answer_with_body(R"({"tun":{"enable":false}})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "TUN 启动失败：虚拟网卡地址或路由已被占用，请先关闭其他 VPN/TUN 后重试。");
}

TEST(CheckStartup, FakeIpTakeoverWaitsForBothListeners) {
    struct Case {
        const char* name;
        std::string log;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing yet", "", "正在等待本机 DNS 入口就绪"},
        {"only UDP", "DNS server(UDP) listening at: 127.0.0.1:53\n", "正在等待本机 DNS 入口就绪"},
        {"TCP failed", "DNS server(UDP) listening at: 127.0.0.1:53\nStart DNS server(TCP) error: bind\n",
         "本机 DNS TCP 端口监听失败，请检查 53 端口占用"},
        {"UDP error beats its listening line",
         std::string(kListening) + "Start DNS server(UDP) error: later\n",
         "本机 DNS UDP 端口监听失败，请检查 53 端口占用"},
        {"listening elsewhere",
         "DNS server(UDP) listening at: 0.0.0.0:53\nDNS server(TCP) listening at: 0.0.0.0:53\n",
         "正在等待本机 DNS 入口就绪"},
        {"log not UTF-8", std::string(kListening) + "\xff\n",
         "读取 DNS 启动状态失败: stream did not contain valid UTF-8"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Watch watch;
        watch.place_session(true);
        watch.log(test_case.log);
        auto result = watch.check(kReadyAnswer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, test_case.expected);
        EXPECT_EQ(watch.flags(), (std::pair{false, false}));
        EXPECT_TRUE(watch.platform->calls().empty());
    }
}

TEST(CheckStartup, AMissingLogIsReportedInFakeIpMode) {
    Watch watch;
    watch.place_session(true);
    auto result = watch.check(kReadyAnswer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "读取 DNS 启动状态失败: No such file or directory (os error 2)");
}

TEST(CheckStartup, FakeIpTakeoverRestoresAppliesFlushesOnce) {
    Watch watch;
    watch.place_session(true);
    watch.log(kListening);
    for (int query = 0; query < 3; ++query) {
        auto result = watch.check(kReadyAnswer);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, kReadyAnswer);
    }
    EXPECT_EQ(watch.platform->calls(), (std::vector<std::string>{"restore", "apply", "flush"}));
    EXPECT_EQ(watch.flags(), (std::pair{true, true}));
}

TEST(CheckStartup, WithoutDnsContextOneFlushMakesTheSessionReady) {
    Watch watch;
    watch.place_session(false);  // no log at all: not read without a DNS context
    ASSERT_TRUE(watch.check(kReadyAnswer));
    ASSERT_TRUE(watch.check(kReadyAnswer));
    EXPECT_EQ(watch.platform->calls(), (std::vector<std::string>{"flush"}));
    EXPECT_EQ(watch.flags(), (std::pair{true, true}));
}

TEST(CheckStartup, FlagsMoveOnlyAfterTheirOwnStepSucceeded) {
    struct Case {
        const char* name;
        const char* failing;  // which operation fails on the first query
        std::vector<std::string> first_calls;
        std::pair<bool, bool> flags_after_failure;
        std::vector<std::string> second_calls;
    };
    const std::vector<Case> cases = {
        {"restore fails", "restore", {"restore"}, {false, false}, {"restore", "apply", "flush"}},
        {"apply fails", "apply", {"restore", "apply"}, {false, false}, {"restore", "apply", "flush"}},
        {"flush fails", "flush", {"restore", "apply", "flush"}, {true, false}, {"flush"}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Watch watch;
        watch.place_session(true);
        watch.log(kListening);
        const std::string failing = test_case.failing;
        auto& platform = *watch.platform;
        (failing == "restore" ? platform.fail_restore : failing == "apply" ? platform.fail_apply : platform.fail_flush) =
            failing + " failed";

        auto first = watch.check(kReadyAnswer);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message, failing + " failed");
        EXPECT_EQ(platform.calls(), test_case.first_calls);
        EXPECT_EQ(watch.flags(), test_case.flags_after_failure);

        platform.fail_restore.reset();
        platform.fail_apply.reset();
        platform.fail_flush.reset();
        platform.forget_calls();
        ASSERT_TRUE(watch.check(kReadyAnswer));
        EXPECT_EQ(platform.calls(), test_case.second_calls);
        EXPECT_EQ(watch.flags(), (std::pair{true, true}));
    }
}

TEST(CheckStartup, ASessionThatIsGoneOrAnotherPidIsRefused) {
    for (const bool placed : {false, true}) {
        Watch watch;
        if (placed) watch.place_session(true);
        watch.log(kListening);
        auto result = watch.check(kReadyAnswer, "/configs", kPid + 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "TUN session is no longer active");
        EXPECT_TRUE(watch.platform->calls().empty());
    }
}

}  // namespace
