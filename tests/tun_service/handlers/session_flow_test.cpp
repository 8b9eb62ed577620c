// Whole sessions through handle_connection: start, status, the start-up watch through
// "/configs", verify, and every way a session ends, with the stand-in core and fake DNS.
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../session/session_fixture.hpp"
#include "served_connection.hpp"
#include "tun_service/connection/request_handlers.hpp"
#include "tun_service/intake/start_reply_fit.hpp"
#include "tun_tailscale/tailscale_validation.hpp"

namespace {

using session_test::exchange;
using session_test::ServedConnection;
using session_test::SessionWorld;
using tun_service_shared::ControllerRequest;
using tun_service_shared::Reply;
using tun_service_shared::StartRequest;
using tun_service_shared::StatusRequest;
using tun_service_shared::VerifyRequest;

constexpr const char* kRedirHostConfig = "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\n";
constexpr const char* kFakeIpConfig =
    "log-level: warning\ntun:\n  enable: true\n  auto-route: true\n"
    "dns:\n  enable: true\n  enhanced-mode: fake-ip\n";

struct Flow : SessionWorld {
    tun_service::ServiceContext service;

    explicit Flow(std::chrono::nanoseconds window = std::chrono::seconds(20)) : service(context(window)) {}

    Reply ask(const tun_service_shared::Request& request) {
        auto reply = exchange(service, slot, request);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
        return reply.value_or(Reply{});
    }
    std::optional<std::uint32_t> status_pid() { return ask(StatusRequest{}).pid; }

    // Starts a session on `lifeline` and returns the start reply.
    Reply start(ServedConnection& lifeline, const std::string& config = kFakeIpConfig,
                std::optional<tun_tailscale::TailscaleDns> tailscale = std::nullopt) {
        EXPECT_TRUE(lifeline.send(StartRequest{config, std::move(tailscale)}));
        auto reply = lifeline.reply();
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
        return reply.value_or(Reply{});
    }

    // Polls "/configs" the way the client does until the session is ready.
    Reply poll_until_ready(std::uint32_t pid) {
        Reply last;
        session_test::eventually([&] {
            last = ask(ControllerRequest{pid, "/configs"});
            return !last.error.has_value();
        });
        return last;
    }

    void expect_session_cleaned_up(std::uint32_t pid) {
        EXPECT_TRUE(session_test::process_gone(static_cast<pid_t>(pid)));
        EXPECT_TRUE(private_files_gone());
        EXPECT_FALSE(session());
        EXPECT_EQ(status_pid(), std::nullopt);
        const auto calls = platform->calls();
        ASSERT_FALSE(calls.empty());
        // The stop's restore comes last (its flush may follow).
        const auto last_restore = std::find(calls.rbegin(), calls.rend(), "restore");
        ASSERT_NE(last_restore, calls.rend());
        EXPECT_LE(std::distance(calls.rbegin(), last_restore), 1);
    }
};

enum class Ending { ClientCloses, StopByte, CoreExits, WindowExpires, CloseWithStubbornCore, ServiceEnds };

TEST(SessionFlow, EveryWayASessionEndsLeavesNothingBehind) {
    struct Case {
        const char* name;
        Ending ending;
        std::string scenario;
    };
    const std::vector<Case> cases = {
        {"client closes the lifeline", Ending::ClientCloses, ""},
        {"one byte asks for a stop", Ending::StopByte, ""},
        {"the core exits on its own", Ending::CoreExits, "exit-after-ms=1500\n"},
        {"verification window passes", Ending::WindowExpires, ""},
        {"core ignores SIGTERM", Ending::CloseWithStubbornCore, "ignore-sigterm=true\n"},
        {"the service is ending", Ending::ServiceEnds, ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const bool short_window = test_case.ending == Ending::WindowExpires;
        Flow flow(short_window ? std::chrono::milliseconds(1500) : std::chrono::seconds(20));
        flow.scenario(test_case.scenario);
        ServedConnection lifeline(flow.service, flow.slot);

        const Reply started = flow.start(lifeline);
        ASSERT_EQ(started.error, std::nullopt) << *started.error;
        ASSERT_TRUE(started.pid && started.body);
        const std::uint32_t pid = *started.pid;
        const auto effective = nlohmann::json::parse(*started.body);
        EXPECT_EQ(effective["dns"]["listen"], "127.0.0.1:53");
        EXPECT_EQ(effective["log-level"], "info");
        EXPECT_EQ(effective["external-controller-unix"], flow.file("controller.sock"));
        EXPECT_EQ(*started.body, test_support::read_file(flow.file("session.json")));
        EXPECT_EQ(flow.status_pid(), pid);

        const Reply ready = flow.poll_until_ready(pid);
        ASSERT_EQ(ready.error, std::nullopt) << *ready.error;
        EXPECT_EQ(ready.pid, pid);
        ASSERT_TRUE(ready.body);
        EXPECT_TRUE(ready.body->starts_with("HTTP/1.0 200 OK\r\n"));
        EXPECT_EQ(flow.platform->calls(), (std::vector<std::string>{"restore", "dns_context", "restore", "apply", "flush"}));

        if (!short_window) {
            const Reply verified = flow.ask(VerifyRequest{pid});
            EXPECT_EQ(verified.error, std::nullopt);
            EXPECT_EQ(verified.pid, pid);
        }

        const auto begin = std::chrono::steady_clock::now();
        switch (test_case.ending) {
            case Ending::ClientCloses:
                lifeline.close();
                break;
            case Ending::CloseWithStubbornCore:
                lifeline.close();
                break;
            case Ending::StopByte: {
                ASSERT_TRUE(lifeline.send_stop_byte());
                auto final_reply = lifeline.reply();
                ASSERT_TRUE(final_reply);
                EXPECT_EQ(final_reply->error, std::nullopt);
                EXPECT_EQ(final_reply->pid, std::nullopt);
                EXPECT_TRUE(lifeline.closed_without_reply());
                break;
            }
            case Ending::CoreExits:
                EXPECT_TRUE(lifeline.closed_without_reply());
                break;
            case Ending::ServiceEnds:
                flow.slot->closing = true;
                EXPECT_TRUE(lifeline.closed_without_reply());
                break;
            case Ending::WindowExpires: {
                auto final_reply = lifeline.reply();
                ASSERT_TRUE(final_reply);
                EXPECT_EQ(final_reply->error, "全局网络启动验证超时，已恢复原网络设置");
                break;
            }
        }
        (void)lifeline.finish();
        const auto took = std::chrono::steady_clock::now() - begin;
        if (test_case.ending == Ending::CloseWithStubbornCore) {
            EXPECT_GE(took, std::chrono::milliseconds(950));
            EXPECT_LT(took, std::chrono::seconds(4));
        }
        flow.expect_session_cleaned_up(pid);
    }
}

// Collects what is written to standard error while it lives (syslog copies its lines there
// under LOG_PERROR). The pipe is non-blocking so a flood cannot stall the service's threads.
class StderrCapture {
public:
    StderrCapture() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        read_end_ = ends[0];
    }
    ~StderrCapture() { (void)text(); }
    std::string text() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (read_end_ >= 0) {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(read_end_, chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<std::size_t>(n));
            ::close(read_end_);
            read_end_ = -1;
        }
        return text_;
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string text_;
};

TEST(SessionFlow, AFailedRestoreAtTheEndIsToldToTheClientThatAskedForTheStopOrElseToTheLog) {
    struct Case {
        const char* name;
        Ending ending;
        std::optional<std::string> final_error;  // nothing: closed without a reply
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"one byte asks for a stop", Ending::StopByte, "DNS 恢复失败", ""},
        {"verification window passes", Ending::WindowExpires, std::nullopt,
         "osmira-flow-test: Osmira TUN DNS cleanup: DNS 恢复失败\n"},
    };
    ::openlog("osmira-flow-test", LOG_PERROR, LOG_USER);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        StderrCapture logged;
        Flow flow(test_case.ending == Ending::WindowExpires ? std::chrono::milliseconds(800)
                                                             : std::chrono::seconds(20));
        ServedConnection lifeline(flow.service, flow.slot);
        const std::uint32_t pid = flow.start(lifeline).pid.value_or(0);
        ASSERT_NE(pid, 0u);
        flow.platform->configure([](auto& platform) { platform.fail_restore = "DNS 恢复失败"; });

        if (test_case.ending == Ending::StopByte) {
            ASSERT_TRUE(lifeline.send_stop_byte());
        }
        if (test_case.final_error) {
            auto final_reply = lifeline.reply();
            ASSERT_TRUE(final_reply);
            EXPECT_EQ(final_reply->error, test_case.final_error);
        }
        EXPECT_TRUE(lifeline.closed_without_reply());
        (void)lifeline.finish();

        // The stop is complete all the same, and it ran once: the drop did not repeat it.
        EXPECT_EQ(flow.platform->count("restore"), 2);  // the start's and the stop's
        flow.expect_session_cleaned_up(pid);
        // Reported exactly once: to the client that asked, or else as the one log line.
        EXPECT_EQ(logged.text(), test_case.logged);
    }
    ::closelog();
}

TEST(SessionFlow, AVerifiedSessionOutlivesTheWindow) {
    Flow flow(std::chrono::milliseconds(600));
    ServedConnection lifeline(flow.service, flow.slot);
    const std::uint32_t pid = flow.start(lifeline).pid.value_or(0);
    ASSERT_EQ(flow.poll_until_ready(pid).error, std::nullopt);
    ASSERT_EQ(flow.ask(VerifyRequest{pid}).error, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(flow.status_pid(), pid);
    lifeline.close();
    (void)lifeline.finish();
    flow.expect_session_cleaned_up(pid);
}

TEST(SessionFlow, VerifyNeedsTheRunningReadySession) {
    Flow flow;
    flow.platform->fail_verify = "系统 DNS 未切换";
    ServedConnection lifeline(flow.service, flow.slot);
    const std::uint32_t pid = flow.start(lifeline, kRedirHostConfig).pid.value_or(0);
    ASSERT_NE(pid, 0u);

    EXPECT_EQ(flow.ask(VerifyRequest{pid}).error, "全局 DNS 尚未就绪");
    for (const tun_service_shared::Request& other : {tun_service_shared::Request{VerifyRequest{pid + 1}},
                                                     tun_service_shared::Request{ControllerRequest{pid + 1, "/configs"}}}) {
        const Reply refused = flow.ask(other);
        EXPECT_EQ(refused.error, "TUN session is no longer active");
        EXPECT_EQ(refused.pid, std::nullopt);
    }
    ASSERT_EQ(flow.poll_until_ready(pid).error, std::nullopt);
    // Without a DNS context nothing is published: only the start's restore and one flush.
    EXPECT_EQ(flow.platform->calls(), (std::vector<std::string>{"restore", "flush"}));

    const Reply failed = flow.ask(VerifyRequest{pid});
    EXPECT_EQ(failed.error, "系统 DNS 未切换");
    EXPECT_EQ(failed.pid, std::nullopt);
    flow.platform->configure([](auto& platform) { platform.fail_verify.reset(); });
    EXPECT_EQ(flow.ask(VerifyRequest{pid}).pid, pid);
    EXPECT_EQ(flow.ask(VerifyRequest{pid}).pid, pid);
    EXPECT_EQ(flow.platform->count("verify"), 2);  // the third was answered from the flag

    const Reply connections = flow.ask(ControllerRequest{pid, "/connections"});
    EXPECT_EQ(connections.error, std::nullopt);
    EXPECT_NE(connections.body.value_or("").find("\"connections\":[]"), std::string::npos);
    EXPECT_EQ(flow.ask(ControllerRequest{pid, "/proxies"}).error, "TUN controller operation not permitted");
}

TEST(SessionFlow, StartIsRefusedInItsOrder) {
    Flow flow;
    ServedConnection lifeline(flow.service, flow.slot);
    const std::uint32_t pid = flow.start(lifeline).pid.value_or(0);
    ASSERT_NE(pid, 0u);
    flow.platform->forget_calls();

    struct Case {
        const char* name;
        StartRequest request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid configuration, session running", {kRedirHostConfig, std::nullopt}, "another TUN session is active"},
        {"invalid configuration", {"tun:\n  enable: true\ndns:\n  enable: true\n", std::nullopt},
         "TUN requires enable and auto-route"},
        {"invalid tailscale", {kFakeIpConfig, tun_tailscale::TailscaleDns{"Not A Tailnet", {}}},
         std::string(tun_tailscale::kInvalidTailscaleMessage)},
        // Tailscale is validated before the configuration is prepared.
        {"invalid tailscale and invalid configuration",
         {"tun:\n  enable: true\ndns:\n  enable: true\n", tun_tailscale::TailscaleDns{"Not A Tailnet", {}}},
         std::string(tun_tailscale::kInvalidTailscaleMessage)},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const Reply refused = flow.ask(test_case.request);
        EXPECT_EQ(refused.error, test_case.expected);
        EXPECT_EQ(refused.pid, std::nullopt);
    }
    // None of them reached the DNS or disturbed the running session.
    EXPECT_TRUE(flow.platform->calls().empty());
    EXPECT_EQ(flow.status_pid(), pid);
    EXPECT_TRUE(test_support::file_exists(flow.file("session.json")));
}

TEST(SessionFlow, AStartWhileTheServiceIsEndingLaunchesNothing) {
    Flow flow;
    flow.slot->closing = true;
    const Reply refused = flow.ask(StartRequest{kFakeIpConfig, std::nullopt});
    EXPECT_EQ(refused.error, std::string(tun_service::kServiceEndingMessage));
    EXPECT_EQ(refused.pid, std::nullopt);
    EXPECT_FALSE(flow.session());
    EXPECT_FALSE(test_support::file_exists(flow.file("session.json")));
    EXPECT_EQ(flow.platform->count("restore"), 0);
}

TEST(SessionFlow, WithoutFakeIpNoDnsIsCapturedAndTailscaleIsOnlyValidated) {
    Flow flow;
    ServedConnection lifeline(flow.service, flow.slot);
    const Reply started = flow.start(lifeline, kRedirHostConfig, tun_tailscale::TailscaleDns{"tail1234.ts.net", {"laptop"}});
    ASSERT_EQ(started.error, std::nullopt) << *started.error;
    const auto effective = nlohmann::json::parse(started.body.value_or("{}"));
    EXPECT_FALSE(effective["dns"].contains("listen"));
    EXPECT_FALSE(effective.contains("log-level"));
    EXPECT_EQ(flow.platform->calls(), (std::vector<std::string>{"restore"}));
    ASSERT_TRUE(flow.session());
    EXPECT_FALSE(flow.session()->dns);
}

TEST(SessionFlow, StartFailuresAreAnsweredAndLeaveNoSession) {
    struct Case {
        const char* name;
        std::function<void(Flow&)> arrange;
        std::string expected;
        bool files_left;
    };
    const std::vector<Case> cases = {
        {"restore fails", [](Flow& flow) { flow.platform->fail_restore = "DNS 恢复失败"; }, "DNS 恢复失败", false},
        {"dns context fails", [](Flow& flow) { flow.platform->fail_dns_context = "无法读取 macOS 网络设置"; },
         "无法读取 macOS 网络设置", false},
        {"leftover configuration", [](Flow& flow) { flow.run_dir.write("session.json", "old"); },
         "create private TUN config: File exists (os error 17)", false},
        {"missing core", [](Flow& flow) { flow.service.mihomo_path = flow.file("missing"); },
         "start installed mihomo: No such file or directory (os error 2)", false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Flow flow;
        test_case.arrange(flow);
        ServedConnection connection(flow.service, flow.slot);
        const Reply refused = flow.start(connection);
        EXPECT_EQ(refused.error, test_case.expected);
        EXPECT_TRUE(connection.closed_without_reply());
        EXPECT_FALSE(flow.session());
        EXPECT_FALSE(test_support::file_exists(flow.file("session.json")));
        EXPECT_FALSE(test_support::file_exists(flow.file("mihomo.log")));
    }

    // The removal of a leftover file lets the next start through.
    Flow flow;
    flow.run_dir.write("session.json", "old");
    {
        ServedConnection first(flow.service, flow.slot);
        EXPECT_TRUE(flow.start(first).error);
    }
    ServedConnection second(flow.service, flow.slot);
    EXPECT_EQ(flow.start(second).error, std::nullopt);
}

// The written configuration is escaped once more in the start reply (a backslash of the text
// takes two bytes written and four in the reply), so a text the intake accepts can still make
// a reply too large for its frame: refused before a core is launched, never a session started
// and stopped without an answer.
TEST(SessionFlow, AStartWhoseReplyCannotFitLaunchesNothing) {
#if defined(__SANITIZE_THREAD__)
    // Megabytes through a ThreadSanitizer-built parse child outlast any reply a client waits
    // for, and nothing here runs concurrently; the other builds run it.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    Flow flow;
    const std::string config = "tun: {enable: true, auto-route: true}\ndns: {enable: true, fake-ip-filter: ['" +
                               std::string(3'200'000, '\\') + "']}\n";
    // Its own connection: megabytes through the intake take longer than a usual reply under
    // the sanitizers, so the client waits longer (still bounded).
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    common::UniqueFd client(ends[0]);
    ASSERT_TRUE(common::set_receive_timeout(client.get(), std::chrono::seconds(20)));
    std::thread server([fd = ends[1], &flow] {
        (void)tun_service::handle_connection(common::UniqueFd(fd), ::getuid(), flow.service, flow.slot);
    });
    ASSERT_TRUE(tun_service_shared::write_request(client.get(), StartRequest{config, std::nullopt}));
    const auto refused = tun_service_shared::read_reply(client.get());
    char byte = 0;
    const bool closed = ::read(client.get(), &byte, 1) == 0;
    client.reset();
    server.join();
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->error, std::string(tun_service::kReplyTooLargeMessage));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(flow.session());
    EXPECT_EQ(flow.platform->count("restore"), 1);  // the intake's own steps ran, the launch did not
    EXPECT_FALSE(test_support::file_exists(flow.file("session.json")));
    EXPECT_FALSE(test_support::file_exists(flow.file("mihomo.log")));
}

TEST(SessionFlow, TheStartupWatchReportsCoreProblems) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"TUN start fails", "tun-error=configure tun interface: operation not permitted\n",
         "TUN 启动失败：系统拒绝创建虚拟网卡或设置路由。"},
        {"DNS listener fails", "dns-error=TCP\n", "本机 DNS TCP 端口监听失败，请检查 53 端口占用"},
        {"DNS listener late", "dns-delay-ms=60000\n", "正在等待本机 DNS 入口就绪"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Flow flow;
        flow.scenario(test_case.scenario);
        ServedConnection lifeline(flow.service, flow.slot);
        const std::uint32_t pid = flow.start(lifeline).pid.value_or(0);
        ASSERT_NE(pid, 0u);
        // The core logs that its controller listens after its TUN and DNS lines, and the log
        // keeps their order: once that line is in the file, so is every line the watch reads,
        // and the controller answers.
        ASSERT_TRUE(session_test::eventually([&] {
            return test_support::read_file(flow.file("mihomo.log")).find("RESTful API unix listening at") !=
                   std::string::npos;
        }));
        const Reply answer = flow.ask(ControllerRequest{pid, "/configs"});
        EXPECT_EQ(answer.error, test_case.expected);
        EXPECT_FALSE(flow.session()->ready);
        EXPECT_EQ(flow.platform->count("apply"), 0);
    }
}

}  // namespace

namespace {

TEST(SessionFlow, AControllerAnswerThatIsNotTextGetsNoReply) {
    // The session is placed by hand and the controller is the test's own, so the answer can
    // carry bytes no proxy core would send.
    SessionWorld world;
    constexpr std::uint32_t kPid = 4242;
    {
        std::lock_guard lock(world.slot->mutex);
        world.slot->session = tun_service::ActiveSession{.dns = std::nullopt, .pid = kPid};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = world.file("controller.sock");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::thread controller([&] {
        common::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        if (!connection) return;
        std::string request;
        char chunk[256];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        (void)common::write_all(connection.get(), std::string("HTTP/1.0 200 OK\r\n\r\n{\"a\":\"\xff\"}"));
    });

    ServedConnection connection(world.context(), world.slot);
    ASSERT_TRUE(connection.send(ControllerRequest{kPid, "/connections"}));
    EXPECT_TRUE(connection.closed_without_reply());
    const auto result = connection.finish();
    controller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid controller response");
}

}  // namespace
