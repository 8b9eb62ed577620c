#include "tun_connectivity/endpoint_message.hpp"

#include <cstdio>

#include "tun_connectivity/three_decimals.hpp"
#include "tun_connectivity/transfer_report.hpp"

namespace tun_connectivity {

namespace {

constexpr int kCurlTimedOut = 28;

// Seconds with exactly three decimals, e.g. "0.052", whatever the locale.
std::string seconds_text(double seconds) { return three_decimals(seconds); }

// An HTTP status with three digits, "000" when no response arrived.
std::string status_text(int http_code) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", http_code);
    return text;
}

std::string_view progress_note(const TransferReport& report) {
    if (report.time_appconnect > 0) return "；已记录 TLS 完成";
    if (report.time_connect > 0) return "；已记录 TCP 完成，TLS 未记录完成";
    if (report.time_namelookup > 0) return "；已记录 DNS 完成，TCP 未记录完成";
    return "；尚未记录 DNS/TCP/TLS 完成";
}

}  // namespace

std::string_view endpoint_host(std::string_view url) {
    if (url.starts_with("https://")) url.remove_prefix(8);
    return url.substr(0, url.find('/'));
}

std::string_view curl_classification(const CheckOutput& output) {
    if (!output.exited) return "检查进程异常终止";
    switch (output.code) {
        case 0: return "HTTP 响应不符合预期";
        case 6: return "DNS 解析失败";
        case 7:
        case 52:
        case 55:
        case 56: return "连接失败";
        case 28: return "请求超时";
        case 35:
        case 60:
        case 77: return "TLS 验证或握手失败";
        default: return "curl 请求失败";
    }
}

std::string endpoint_failure_message(std::string_view host, const CheckResult& result) {
    if (!result) {
        std::string message(host);
        message.append("：").append(check_failure_text(result.error()));
        message.append("（curl=未返回，HTTP=未知）");
        return message;
    }
    const CheckOutput& output = *result;
    const std::string curl_text = output.exited ? std::to_string(output.code) : "未返回";
    const auto report = parse_transfer_report(output.stdout);
    std::string http_text = "未知";
    std::string details;
    if (report) {
        http_text = status_text(report->http_code);
        details.append("；累计秒 DNS=").append(seconds_text(report->time_namelookup));
        details.append("/TCP=").append(seconds_text(report->time_connect));
        details.append("/TLS=").append(seconds_text(report->time_appconnect));
        details.append("/总计=").append(seconds_text(report->time_total));
        if (output.exited && output.code == kCurlTimedOut) details.append(progress_note(*report));
    }
    std::string message(host);
    message.append("：").append(curl_classification(output));
    message.append("（curl=").append(curl_text).append("，HTTP=").append(http_text);
    message.append(details).append("）");
    return message;
}

std::string endpoint_not_run_message(std::string_view host) {
    return std::string(host) + "：未执行（总验证期限已到）";
}

}  // namespace tun_connectivity
