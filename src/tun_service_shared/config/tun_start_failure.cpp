#include "tun_service_shared/config/tun_start_failure.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"

namespace tun_service_shared {
namespace {

constexpr std::string_view kFailureMarker = "Start TUN listening error:";

struct FailureClass {
    std::initializer_list<std::string_view> fragments;
    std::string_view message;
};

// Tried from the top; the first row with a fragment in the lowered line wins.
const std::array<FailureClass, 6> kFailureClasses = {{
    {{"file exists", "address already in use", "already exists"},
     "TUN 启动失败：虚拟网卡地址或路由已被占用，请先关闭其他 VPN/TUN 后重试。"},
    {{"operation not permitted", "permission denied", "access is denied"},
     "TUN 启动失败：系统拒绝创建虚拟网卡或设置路由。"},
    {{"device or resource busy", "resource busy"}, "TUN 启动失败：虚拟网卡正被其他进程使用。"},
    {{"network is unreachable", "no route to host", "default interface"},
     "TUN 启动失败：无法确定可用的默认网络接口或路由。"},
    {{"invalid argument", "cannot assign requested address"},
     "TUN 启动失败：系统不接受当前虚拟网卡地址或参数。"},
    {{"not allowed two tun listener"}, "TUN 启动失败：存在重复的自动选路监听器。"},
}};

constexpr std::string_view kUnknownFailure = "TUN 启动失败：mihomo 无法初始化虚拟网卡。";

bool tun_reported_disabled(std::string_view controller_answer) {
    const auto body_start = controller_answer.find("\r\n\r\n");
    if (body_start == std::string_view::npos) return false;
    const std::string_view body = controller_answer.substr(body_start + 4);
    const auto parsed = common::parse_strict_json(body);
    if (!parsed || !parsed->value.is_object()) return false;
    const nlohmann::json& answer = parsed->value;
    const auto tun = answer.find("tun");
    if (tun == answer.end() || !tun->is_object()) return false;
    const auto enable = tun->find("enable");
    return enable != tun->end() && enable->is_boolean() && !enable->get<bool>();
}

std::string lowered_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

std::optional<std::string> classify_tun_start_failure(std::string_view controller_answer,
                                                      std::string_view log_tail) {
    if (!tun_reported_disabled(controller_answer)) return std::nullopt;
    const auto marker = log_tail.rfind(kFailureMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view line = log_tail.substr(marker);
    line = line.substr(0, line.find('\n'));
    if (line.size() < log_tail.size() - marker && line.ends_with('\r')) line.remove_suffix(1);
    const std::string lowered = lowered_ascii(line);
    for (const FailureClass& failure : kFailureClasses) {
        for (const std::string_view fragment : failure.fragments) {
            if (lowered.find(fragment) != std::string::npos) return std::string(failure.message);
        }
    }
    return std::string(kUnknownFailure);
}

}  // namespace tun_service_shared
