#include "tun_dns/route_interface.hpp"

#include <chrono>

#include "common/bounded_child.hpp"
#include "common/ip_address.hpp"
#include "common/utf8_text.hpp"
#include "tun_dns/dns_messages.hpp"

namespace tun_dns {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// route prints a few hundred bytes; anything past this is read and thrown away so a chatty
// tool can neither block on a full pipe nor make the service hold its output. A line cut by
// the limit could name a shorter, wrong interface: the runner keeps only whole lines then.
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr std::string_view kInterfacePrefix = "interface:";

constexpr const char* kCannotRead = "无法读取专用 DNS 的原始出口网卡";
constexpr const char* kTimedOut = "读取专用 DNS 原始出口网卡超时";
constexpr const char* kCannotConfirm = "无法确认专用 DNS 的原始出口网卡，已阻止全局网络启动";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool valid_interface(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::string> interface_from_route_output(std::string_view output) {
    const std::string text = common::decode_utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with(kInterfacePrefix)) continue;
        const std::string_view value = trimmed(line.substr(kInterfacePrefix.size()));
        if (!valid_interface(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

common::Result<std::string> route_interface(const std::string& address) {
    return route_interface_with(kRouteProgram, address);
}

common::Result<std::string> route_interface_with(const std::string& program, const std::string& address) {
    const auto parsed = common::parse_ip_address(address);
    if (!parsed) return common::fail(kServerNotIpAddress);

    common::BoundedRequest request;
    request.spawn.program = program;
    request.spawn.arguments = {"-n", "get"};
    if (!parsed->is_v4()) request.spawn.arguments.push_back("-inet6");
    request.spawn.arguments.push_back(address);
    request.spawn.standard_output = common::StandardStream::pipe();
    request.poll_interval = kPollInterval;
    // The tool's exit decides, even at the last poll; what it wrote by then is its answer, so
    // a grandchild that keeps the pipe open cannot hold the lookup.
    request.deadline_rule = common::DeadlineRule::ExitFirst;
    request.ends = common::RunEnds::AtExit;

    using Kind = common::BoundedFailure::Kind;
    auto ran = common::run_bounded(request, common::ChildDeadline::after_start(kTimeLimit), kOutputLimit,
                                   common::OverflowPolicy::DiscardPastLimit);
    if (!ran) {
        switch (ran.error().kind) {
            case Kind::Timeout:
            case Kind::ExitStatus: return common::fail(kTimedOut);
            case Kind::Spawn:
            case Kind::OutputSetup:
            case Kind::OutputRead:
            case Kind::OutputLimit: return common::fail(kCannotRead);
        }
        return common::fail(kCannotRead);
    }
    if (!ran->status.success()) return common::fail(kCannotConfirm);

    auto name = interface_from_route_output(ran->output);
    if (!name) return common::fail(kCannotConfirm);
    return std::move(*name);
}

}  // namespace tun_dns
