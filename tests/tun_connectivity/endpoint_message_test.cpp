#include "tun_connectivity/endpoint_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tun_connectivity/endpoints.hpp"

namespace tun_connectivity {
namespace {

CheckResult exited(int code, std::string output) {
    return CheckOutput{std::move(output), true, code};
}

CheckResult killed(std::string output) { return CheckOutput{std::move(output), false, 0}; }

TEST(EndpointFailureMessage, NamesTheStageTheStatusAndTheTimings) {
    struct Case {
        CheckResult result;
        std::string message;
    };
    const Case cases[] = {
        {std::unexpected(CheckFailure::Timeout), "h.test：执行超时（curl=未返回，HTTP=未知）"},
        {std::unexpected(CheckFailure::Spawn), "h.test：无法启动检查命令（curl=未返回，HTTP=未知）"},
        {std::unexpected(CheckFailure::OutputSetup), "h.test：无法准备检查输出（curl=未返回，HTTP=未知）"},
        {std::unexpected(CheckFailure::OutputRead), "h.test：无法读取检查输出（curl=未返回，HTTP=未知）"},
        {std::unexpected(CheckFailure::ExitStatus),
         "h.test：无法读取检查退出状态（curl=未返回，HTTP=未知）"},
        {std::unexpected(CheckFailure::OutputLimit), "h.test：检查输出超过限制（curl=未返回，HTTP=未知）"},
        {exited(0, "200 0.01 0.02 0.03 0.04"),
         "h.test：HTTP 响应不符合预期（curl=0，HTTP=200；累计秒 DNS=0.010/TCP=0.020/TLS=0.030/总计=0.040）"},
        {exited(0, "<html>"), "h.test：HTTP 响应不符合预期（curl=0，HTTP=未知）"},
        {exited(0, "204 0.1 0.2 0.3"), "h.test：HTTP 响应不符合预期（curl=0，HTTP=未知）"},
        {exited(6, "000 0.000000 0.000000 0.000000 0.001200"),
         "h.test：DNS 解析失败（curl=6，HTTP=000；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=0.001）"},
        {exited(7, "000 0.002 0 0 0.003"),
         "h.test：连接失败（curl=7，HTTP=000；累计秒 DNS=0.002/TCP=0.000/TLS=0.000/总计=0.003）"},
        {exited(52, ""), "h.test：连接失败（curl=52，HTTP=未知）"},
        {exited(55, ""), "h.test：连接失败（curl=55，HTTP=未知）"},
        {exited(56, ""), "h.test：连接失败（curl=56，HTTP=未知）"},
        {exited(35, ""), "h.test：TLS 验证或握手失败（curl=35，HTTP=未知）"},
        {exited(60, ""), "h.test：TLS 验证或握手失败（curl=60，HTTP=未知）"},
        {exited(77, ""), "h.test：TLS 验证或握手失败（curl=77，HTTP=未知）"},
        {exited(22, "404 0.001 0.002 0.003 0.004"),
         "h.test：curl 请求失败（curl=22，HTTP=404；累计秒 DNS=0.001/TCP=0.002/TLS=0.003/总计=0.004）"},
        // A time-out says how far the transfer got.
        {exited(28, "000 0.010 0.052 0 3.001"),
         "h.test：请求超时（curl=28，HTTP=000；累计秒 DNS=0.010/TCP=0.052/TLS=0.000/总计=3.001"
         "；已记录 TCP 完成，TLS 未记录完成）"},
        {exited(28, "000 0.010 0.052 0.2 3.001"),
         "h.test：请求超时（curl=28，HTTP=000；累计秒 DNS=0.010/TCP=0.052/TLS=0.200/总计=3.001"
         "；已记录 TLS 完成）"},
        {exited(28, "000 0.010 0 0 2.000"),
         "h.test：请求超时（curl=28，HTTP=000；累计秒 DNS=0.010/TCP=0.000/TLS=0.000/总计=2.000"
         "；已记录 DNS 完成，TCP 未记录完成）"},
        {exited(28, "000 0 0 0 3"),
         "h.test：请求超时（curl=28，HTTP=000；累计秒 DNS=0.000/TCP=0.000/TLS=0.000/总计=3.000"
         "；尚未记录 DNS/TCP/TLS 完成）"},
        {exited(28, ""), "h.test：请求超时（curl=28，HTTP=未知）"},
        {killed(""), "h.test：检查进程异常终止（curl=未返回，HTTP=未知）"},
        {killed("000 0.010 0 0 1"),
         "h.test：检查进程异常终止（curl=未返回，HTTP=000；累计秒 DNS=0.010/TCP=0.000/TLS=0.000/总计=1.000）"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(endpoint_failure_message("h.test", c.result), c.message);
    }
    EXPECT_EQ(endpoint_not_run_message("h.test"), "h.test：未执行（总验证期限已到）");
}

TEST(Endpoints, AreTwoHttpsGenerate204UrlsLabelledByTheirHosts) {
    EXPECT_EQ(endpoint_host("https://www.example.test/generate_204"), "www.example.test");
    EXPECT_EQ(endpoint_host("https://host.test"), "host.test");
    EXPECT_EQ(endpoint_host("https://host.test:8443/a/b"), "host.test:8443");

    const std::string_view hosts[] = {kPreferredEndpointHost, kFallbackEndpointHost};
    ASSERT_EQ(kEndpoints.size(), 2u);
    for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
        EXPECT_EQ(kEndpoints[i], "https://" + std::string(hosts[i]) + "/generate_204");
        EXPECT_EQ(endpoint_host(kEndpoints[i]), hosts[i]);
    }
    EXPECT_NE(kPreferredEndpointHost, kFallbackEndpointHost);
}

}  // namespace
}  // namespace tun_connectivity
