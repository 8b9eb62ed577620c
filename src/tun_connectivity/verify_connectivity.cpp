#include "tun_connectivity/verify_connectivity.hpp"

#include <algorithm>

#include "common/deadline.hpp"
#include "tun_connectivity/check_runner.hpp"
#include "tun_connectivity/endpoint_message.hpp"
#include "tun_connectivity/endpoints.hpp"
#include "tun_connectivity/system_dns_check.hpp"
#include "tun_connectivity/transfer_report.hpp"

namespace tun_connectivity {

namespace {

constexpr int kCurlCouldNotResolve = 6;
constexpr int kNoContent = 204;
constexpr std::string_view kDnsTitle = "全局代理的系统 DNS 解析失败";
constexpr std::string_view kHttpsTitle = "全局代理 HTTPS 连通性验证失败";

bool answered_no_content(const CheckResult& result) {
    if (!result || !result->exited || result->code != 0) return false;
    const auto report = parse_transfer_report(result->stdout);
    return report && report->http_code == kNoContent;
}

bool could_not_resolve(const CheckResult& result) {
    return result && result->exited && result->code == kCurlCouldNotResolve;
}

}  // namespace

VerificationTools default_verification_tools() {
    VerificationTools tools;
    tools.scutil_program = std::string(kScutilProgram);
    tools.curl_program = std::string(kCurlProgram);
    for (const std::string_view endpoint : kEndpoints) tools.endpoints.emplace_back(endpoint);
    return tools;
}

std::vector<std::string> curl_arguments(const std::string& url) {
    return {
        "--disable",
        "--noproxy", "*",
        "--ipv4",
        "--connect-timeout", "2",
        "--max-time", "3",
        "--silent",
        "--show-error",
        "--output", "/dev/null",
        "--write-out",
        "%{http_code} %{time_namelookup} %{time_connect} %{time_appconnect} %{time_total}",
        url,
    };
}

common::Result<void> verify_connectivity() {
    return verify_connectivity_with(default_verification_tools());
}

common::Result<void> verify_connectivity_with(const VerificationTools& tools,
                                              const VerificationBudget& budget) {
    const common::Instant start = common::now();
    const common::Instant overall_deadline = start + budget.overall;
    if (auto switched = wait_for_system_dns_with(tools.scutil_program, start + budget.dns);
        !switched) {
        return switched;
    }

    std::vector<std::string> failures;
    std::size_t dns_failures = 0;
    for (const std::string& endpoint : tools.endpoints) {
        const std::string_view host = endpoint_host(endpoint);
        if (common::has_passed(overall_deadline)) {
            failures.push_back(endpoint_not_run_message(host));
            continue;
        }
        const auto request_deadline =
            std::min(overall_deadline, common::deadline_after(budget.per_request));
        const CheckResult result =
            run_check(tools.curl_program, curl_arguments(endpoint), request_deadline);
        if (answered_no_content(result)) return {};
        if (could_not_resolve(result)) ++dns_failures;
        failures.push_back(endpoint_failure_message(host, result));
    }

    // Only when every endpoint failed to resolve is the proxy's DNS the likely culprit.
    const bool all_dns = !tools.endpoints.empty() && dns_failures == tools.endpoints.size();
    std::string message(all_dns ? kDnsTitle : kHttpsTitle);
    message.append("。");
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) message.append("；");
        message.append(failures[i]);
    }
    return common::fail(std::move(message));
}

}  // namespace tun_connectivity
