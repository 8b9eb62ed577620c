// Pure decisions of the sandbox runner's and the client's command lines.
#include <gtest/gtest.h>

#include "runner/sandbox_options.hpp"
#include "startup_progress.hpp"

namespace {

using tools::StartupProgress;

TEST(StartupProgressTest, JudgesEachPollAnswer) {
    struct Case {
        const char* name;
        tun_service_shared::Reply reply;
        StartupProgress::State expected;
    };
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
    const std::vector<Case> cases = {
        {"TUN up with auto-route", tun_service_shared::success_reply(7, ok + R"({"tun":{"enable":true,"auto-route":true}})"),
         StartupProgress::State::Ready},
        {"TUN not yet up", tun_service_shared::success_reply(7, ok + R"({"tun":{"enable":false,"auto-route":true}})"),
         StartupProgress::State::Waiting},
        {"auto-route off", tun_service_shared::success_reply(7, ok + R"({"tun":{"enable":true}})"),
         StartupProgress::State::Waiting},
        {"body not JSON", tun_service_shared::success_reply(7, ok + "<html>"), StartupProgress::State::Waiting},
        {"no blank line", tun_service_shared::success_reply(7, "HTTP/1.0 200 OK\r\n"), StartupProgress::State::Waiting},
        {"DNS listener not up", tun_service_shared::failure_reply("正在等待本机 DNS 入口就绪"), StartupProgress::State::Waiting},
        {"controller not there yet",
         tun_service_shared::failure_reply("connect private TUN controller: No such file or directory (os error 2)"),
         StartupProgress::State::Waiting},
        {"TUN start failed", tun_service_shared::failure_reply("TUN 启动失败：mihomo 无法初始化虚拟网卡。"),
         StartupProgress::State::Failed},
        {"session gone", tun_service_shared::failure_reply("TUN session is no longer active"), StartupProgress::State::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tools::judge_startup_reply(c.reply).state, c.expected);
    }
}

TEST(StartupProgressTest, SummarisesTheSplitDnsPolicy) {
    const auto lines = tools::split_dns_summary(
        R"({"dns":{"enhanced-mode":"fake-ip","listen":"127.0.0.1:53","nameserver-policy":{"+.corp.example":["10.8.0.53"]}},"hosts":{"laptop":"laptop.tail1234.ts.net"}})");
    const std::vector<std::string> expected = {
        R"(dns.enhanced-mode = "fake-ip")", R"(dns.listen = "127.0.0.1:53")",
        R"(dns.nameserver-policy[+.corp.example] = ["10.8.0.53"])", R"(hosts[laptop] = "laptop.tail1234.ts.net")"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(tools::split_dns_summary("not json").empty());
}

TEST(SandboxOptionsTest, ParsesTheRunnerCommandLine) {
    auto parsed = sandbox::parse_sandbox_options(
        {"--service", "/b/svc", "--core", "/b/core", "--bind", "/src", "--", "sh", "-c", "--bind"}, {});
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->service_binary, "/b/svc");
    EXPECT_EQ(parsed->core_binary, "/b/core");
    EXPECT_EQ(parsed->binds, std::vector<std::string>{"/src"});
    EXPECT_EQ(parsed->command, (std::vector<std::string>{"sh", "-c", "--bind"}));

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> refused = {
        {{}, "no command to run in the sandbox"},
        {{"--bind"}, "option --bind needs a value"},
        {{"--bind", "relative", "--", "true"}, "option --bind needs an absolute path"},
        {{"--root", "/x", "--", "true"}, "unknown option --root"},
    };
    for (const auto& c : refused) {
        auto result = sandbox::parse_sandbox_options(c.args, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
