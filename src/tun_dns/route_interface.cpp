#include "tun_dns/route_interface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/child_process.hpp"
#include "common/deadline.hpp"
#include "common/ip_address.hpp"
#include "common/utf8_text.hpp"
#include "tun_dns/dns_messages.hpp"

namespace tun_dns {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// route prints a few hundred bytes; anything past this is read and thrown away so a chatty
// tool can neither block on a full pipe nor make the service hold its output.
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

enum class Drain { Open, Closed, Failed };

// Reads what the pipe holds now without blocking. The pipe is drained while the child runs
// and after it exits, so neither a full pipe nor a grandchild that keeps it open can stall us.
Drain drain_available(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            const auto room = kOutputLimit - std::min(kOutputLimit, output.size());
            output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got == 0) return Drain::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::Open;
        return Drain::Failed;
    }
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

    common::SpawnRequest request;
    request.program = program;
    request.arguments = {"-n", "get"};
    if (!parsed->is_v4()) request.arguments.push_back("-inet6");
    request.arguments.push_back(address);
    request.standard_output = common::StandardStream::pipe();
    auto child = common::spawn(request);
    if (!child) return common::fail(kCannotRead);
    const auto deadline = common::deadline_after(kTimeLimit);

    const int output_fd = child->stdout_pipe().get();
    const int flags = ::fcntl(output_fd, F_GETFL);
    if (flags < 0 || ::fcntl(output_fd, F_SETFL, flags | O_NONBLOCK) < 0) return common::fail(kCannotRead);

    std::string output;
    Drain drain = Drain::Open;
    std::optional<common::ExitStatus> status;
    for (;;) {
        if (drain == Drain::Open) drain = drain_available(output_fd, output);
        if (drain == Drain::Failed) return common::fail(kCannotRead);  // the child is killed and reaped
        auto state = child->try_wait();
        if (!state) break;
        if (*state) {
            status = **state;
            break;
        }
        if (common::has_passed(deadline)) break;
        common::sleep_until_sooner(kPollInterval, deadline);
    }
    if (!status) {
        child->kill_and_reap();
        return common::fail(kTimedOut);
    }
    if (drain == Drain::Open) drain = drain_available(output_fd, output);
    if (drain == Drain::Failed) return common::fail(kCannotRead);
    if (!status->success()) return common::fail(kCannotConfirm);
    // A line cut by the limit could name a shorter, wrong interface: only whole lines count.
    if (output.size() >= kOutputLimit) output.resize(output.rfind('\n') + 1);

    auto name = interface_from_route_output(output);
    if (!name) return common::fail(kCannotConfirm);
    return std::move(*name);
}

}  // namespace tun_dns
