// Whole sessions through the installed daemon: the fake-ip takeover with split DNS and
// Tailscale, verification against the loopback HTTPS server, TUN start failures, and the
// temporary DNS entity vanishing on every way a session ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox_paths.hpp"
#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tun_service_shared::StatusRequest;
using tun_service_shared::VerifyRequest;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
        auto started = Daemon::start();
        ASSERT_TRUE(started) << started.error().message;
        daemon_ = std::move(*started);
    }

    // A ready fake-ip session with the sample Tailscale description.
    StartedSession ready_session() {
        auto session = start_session(sample_config(), sample_tailscale());
        if (!session) ADD_FAILURE() << session.error();
        if (!session) return {};
        if (auto waiting = wait_until_ready(session->pid)) ADD_FAILURE() << "not ready: " << *waiting;
        return std::move(*session);
    }

    Daemon daemon_;
};

long hup_count() {
    const auto text = read_text(std::string(sandbox::kMdnsHupCountFile));
    return text.empty() ? 0 : std::stol(text);
}

TEST_F(SessionTest, FakeIpSessionTakesOverDnsWithSplitDnsAndTailscaleAndGivesItBack) {
    const long hups_before = hup_count();
    auto session = start_session(sample_config(), sample_tailscale());
    ASSERT_TRUE(session) << session.error();

    // The effective configuration keeps the private domains on their own servers and
    // interfaces, and Tailscale's names on MagicDNS.
    const auto& config = session->effective_config;
    EXPECT_NE(config.find("\"listen\":\"127.0.0.1:53\""), std::string::npos) << config;
    for (const char* expected : {"corp.example", "10.8.0.53", "utun3", "tail1234.ts.net", "100.100.100.100", "utun4", "laptop"}) {
        EXPECT_NE(config.find(expected), std::string::npos) << expected << " missing from " << config;
    }
    EXPECT_FALSE(temporary_dns_published()) << "published before the session is ready";
    EXPECT_EQ(default_nameserver(), "192.168.1.1");

    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
    EXPECT_TRUE(temporary_dns_published());
    EXPECT_EQ(default_nameserver(), "127.0.0.1");
    EXPECT_GT(hup_count(), hups_before);
    EXPECT_NE(read_text(std::string(sandbox::kDscacheutilLog)).find("dscacheutil -flushcache"), std::string::npos);

    auto status = request(StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, session->pid);

    auto verified = request(VerifyRequest{session->pid});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->error, std::nullopt);
    EXPECT_EQ(verified->pid, session->pid);

    const char stop = 0;
    ASSERT_EQ(::write(session->lifeline.get(), &stop, 1), 1);
    auto final_reply = tun_service_shared::read_reply(session->lifeline.get());
    ASSERT_TRUE(final_reply) << final_reply.error().message;
    EXPECT_EQ(final_reply->error, std::nullopt);
    EXPECT_FALSE(temporary_dns_published());
    EXPECT_EQ(default_nameserver(), "192.168.1.1");
    EXPECT_FALSE(process_alive(static_cast<pid_t>(session->pid)));
    EXPECT_FALSE(file_exists(kRunDir + "/session.json"));
}

TEST_F(SessionTest, TemporaryDnsVanishesOnEveryEnding) {
    struct Ending {
        const char* name;
        std::function<void(StartedSession&)> end;
    };
    const std::vector<Ending> endings = {
        {"client closes the lifeline", [](StartedSession& s) { s.lifeline.reset(); }},
        {"client asks to stop",
         [](StartedSession& s) {
             const char stop = 0;
             ASSERT_EQ(::write(s.lifeline.get(), &stop, 1), 1);
             auto reply = tun_service_shared::read_reply(s.lifeline.get());
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->error, std::nullopt);
         }},
        {"proxy core exits", [](StartedSession& s) { ::kill(static_cast<pid_t>(s.pid), SIGKILL); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        StartedSession session = ready_session();
        ASSERT_NE(session.pid, 0u);
        ASSERT_TRUE(temporary_dns_published());
        ending.end(session);
        EXPECT_TRUE(eventually([] { return !temporary_dns_published(); }, 10s));
        EXPECT_TRUE(eventually([] {
            auto status = request(StatusRequest{});
            return status && !status->pid;
        }, 10s));
        EXPECT_FALSE(process_alive(static_cast<pid_t>(session.pid)));
    }
}

TEST_F(SessionTest, VerificationFailsWhileTheHttpsServerIsDownAndSucceedsOnceItIsBack) {
    StartedSession session = ready_session();
    ASSERT_NE(session.pid, 0u);

    stop_helper("https");
    auto failed = request(VerifyRequest{session.pid});
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->error);
    const std::string& message = *failed->error;
    EXPECT_EQ(message.rfind("全局代理 HTTPS 连通性验证失败。www.gstatic.com：连接失败（curl=7，HTTP=000；累计秒 DNS=", 0), 0u)
        << message;
    EXPECT_NE(message.find("；cp.cloudflare.com：连接失败（curl=7，HTTP=000；"), std::string::npos) << message;
    EXPECT_EQ(failed->pid, std::nullopt);

    start_https_server();
    auto verified = request(VerifyRequest{session.pid});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->error, std::nullopt);
}

TEST_F(SessionTest, VerifyBeforeReadyAndForAnotherPidAreRefused) {
    // Long enough that even a loaded machine sees the wait; the test ends before it is over.
    write_text(kScenarioFile, "dns-delay-ms=15000\n");
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    auto early = request(VerifyRequest{session->pid});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->error, "全局 DNS 尚未就绪");
    auto other = request(VerifyRequest{session->pid + 1});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->error, "TUN session is no longer active");
    // Once the controller answers, the start-up watch waits for the DNS listener, and the
    // system DNS is not taken over before the proxy core can answer on 127.0.0.1:53.
    std::optional<std::string> last;
    EXPECT_TRUE(eventually([&] {
        auto polled = request(tun_service_shared::ControllerRequest{session->pid, "/configs"});
        last = polled ? polled->error : std::nullopt;
        return last == "正在等待本机 DNS 入口就绪";
    }, 10s)) << last.value_or("no error");
    EXPECT_FALSE(temporary_dns_published());
    EXPECT_EQ(default_nameserver(), "192.168.1.1");
}

TEST_F(SessionTest, FailedTunStartIsReportedInTheUsersWords) {
    struct Case {
        const char* tun_error;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"operation not permitted", "TUN 启动失败：系统拒绝创建虚拟网卡或设置路由。"},
        {"create utun: file exists", "TUN 启动失败：虚拟网卡地址或路由已被占用，请先关闭其他 VPN/TUN 后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tun_error);
        write_text(kScenarioFile, std::string("tun-error=") + c.tun_error + "\n");
        auto session = start_session(sample_config());
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(wait_until_ready(session->pid), c.message);
        EXPECT_FALSE(temporary_dns_published());
        session->lifeline.reset();
        EXPECT_TRUE(eventually([] {
            auto status = request(StatusRequest{});
            return status && !status->pid;
        }, 10s));
    }
}

TEST_F(SessionTest, DnsOperationsFailWithTheirOwnMessageWithoutTheConfigurationDaemon) {
    stop_helper("configd");
    auto session = start_session(sample_config());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "无法读取 macOS 网络设置");
}

TEST_F(SessionTest, ClientCommandLineRunsAWholeSession) {
    const auto finished = run_program({OSMIRA_E2E_CLIENT, "start", OSMIRA_E2E_SAMPLE_CONFIG, "--tailscale-suffix",
                                       "tail1234.ts.net", "--tailscale-name", "laptop", "--duration", "0.5"},
                                      kOwnerUid);
    EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
    for (const char* step : {"session ready", "verified", "session stopped"}) {
        EXPECT_NE(finished.out.find(step), std::string::npos) << step << " missing from:\n" << finished.out;
    }
    EXPECT_FALSE(temporary_dns_published());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(SessionTest, ClientCommandLineStopsCleanlyOnCtrlC) {
    const std::string output = "/tmp/e2e-client-ctrl-c.log";
    const pid_t client = spawn_as({OSMIRA_E2E_CLIENT, "start", OSMIRA_E2E_SAMPLE_CONFIG}, kOwnerUid, output);
    ASSERT_TRUE(eventually([&] { return read_text(output).find("press Ctrl-C") != std::string::npos; }, 30s))
        << read_text(output);
    ASSERT_TRUE(temporary_dns_published());
    ASSERT_EQ(::kill(client, SIGINT), 0);
    EXPECT_EQ(wait_for_exit(client, 30s), 0) << read_text(output);
    EXPECT_NE(read_text(output).find("session stopped"), std::string::npos) << read_text(output);
    EXPECT_FALSE(temporary_dns_published());
    auto status = request(StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
}

TEST_F(SessionTest, ClientCommandLineSaysWhyItCannotGoOn) {
    const std::string refused_config = "/tmp/e2e-client-refused.yaml";
    write_text(refused_config, "tun:\n  enable: true\n  auto-route: false\ndns:\n  enable: true\n");
    ::chmod(refused_config.c_str(), 0644);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        uid_t uid;
        int exit_code;
        const char* error_part;
    };
    const std::vector<Case> cases = {
        {"refused start", {"start", refused_config}, kOwnerUid, 1, "start refused: TUN requires enable and auto-route\n"},
        {"not the installing user", {"status"}, kStrangerUid, 1, "only the user who installed the TUN service may use it"},
        {"no service at that socket", {"--socket", "/tmp/no-such.sock", "status"}, kOwnerUid, 1,
         "is the TUN service running?"},
        {"unknown command", {"stop"}, kOwnerUid, 2, "osmira-tun: unknown command stop\n"},
        {"bad pid", {"verify", "12x"}, kOwnerUid, 2, "not 12x\n"},
        {"bad duration", {"start", OSMIRA_E2E_SAMPLE_CONFIG, "--duration", "-3"}, kOwnerUid, 2,
         "--duration needs a positive number of seconds"},
        {"missing file", {"check", "/tmp/no-such.yaml"}, kOwnerUid, 1,
         "cannot read /tmp/no-such.yaml: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {OSMIRA_E2E_CLIENT};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto finished = run_program(argv, c.uid);
        EXPECT_EQ(finished.exit_code, c.exit_code) << finished.out << finished.err;
        EXPECT_NE(finished.err.find(c.error_part), std::string::npos) << finished.err;
    }
    EXPECT_FALSE(temporary_dns_published());
}

}  // namespace
}  // namespace e2e
