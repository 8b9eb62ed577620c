#include "tun_service/session/startup_answer.hpp"

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"

namespace tun_service {

namespace {

bool is_true_at(const nlohmann::json& document, const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    if (!document.contains(at)) return false;
    const auto& value = document.at(at);
    return value.is_boolean() && value.get<bool>();
}

}  // namespace

std::optional<std::string_view> http_body(std::string_view answer) {
    const auto end_of_headers = answer.find("\r\n\r\n");
    if (end_of_headers == std::string_view::npos) return std::nullopt;
    return answer.substr(end_of_headers + 4);
}

bool reports_tun_with_auto_route(std::string_view answer) {
    const auto body = http_body(answer);
    if (!body) return false;
    const auto parsed = common::parse_strict_json(*body);
    if (!parsed) return false;
    try {
        return is_true_at(parsed->value, "/tun/enable") && is_true_at(parsed->value, "/tun/auto-route");
    } catch (const nlohmann::json::exception&) {
        // contains() on a pointer through a non-container value can throw in older releases.
        return false;
    }
}

std::optional<std::string> dns_listener_problem(std::string_view log_head) {
    for (const std::string_view protocol : {"UDP", "TCP"}) {
        const std::string error_line = "Start DNS server(" + std::string(protocol) + ") error:";
        const std::string listening_line =
            "DNS server(" + std::string(protocol) + ") listening at: 127.0.0.1:53";
        if (log_head.find(error_line) != std::string_view::npos) {
            return "本机 DNS " + std::string(protocol) + " 端口监听失败，请检查 53 端口占用";
        }
        if (log_head.find(listening_line) == std::string_view::npos) {
            return std::string("正在等待本机 DNS 入口就绪");
        }
    }
    return std::nullopt;
}

}  // namespace tun_service
