// The per-endpoint failure messages of the HTTPS check: which stage failed, curl's exit code,
// the HTTP status and, when curl reported them, the cumulative timings. Pure text building.
#pragma once

#include <string>
#include <string_view>

#include "tun_connectivity/check_runner.hpp"

namespace tun_connectivity {

// The label of an endpoint URL: without "https://" and without the path from the first "/".
std::string_view endpoint_host(std::string_view url);

// What kind of failure a finished curl run was, e.g. "DNS 解析失败" for exit code 6.
std::string_view curl_classification(const CheckOutput& output);

// host + "：" + the reason the curl run `result` did not show a 204 answer.
std::string endpoint_failure_message(std::string_view host, const CheckResult& result);

// For an endpoint whose turn came after the overall deadline.
std::string endpoint_not_run_message(std::string_view host);

}  // namespace tun_connectivity
