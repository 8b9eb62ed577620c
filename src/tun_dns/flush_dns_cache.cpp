#include "tun_dns/flush_dns_cache.hpp"

#include <chrono>

#include "common/bounded_child.hpp"
#include "common/os_error.hpp"

namespace tun_dns {

namespace {

constexpr auto kCommandTimeLimit = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr const char* kFlushFailed = "清理 macOS DNS 缓存失败";

common::Result<void> run_flush_command(const FlushCommand& command) {
    common::BoundedRequest request;
    request.spawn.program = command.program;
    request.spawn.arguments = command.arguments;
    request.poll_interval = kPollInterval;
    // Whole pauses, the exit looked at first: a tool that exits within the poll after its
    // second still counts as finished, so the bound is the limit plus one poll.
    request.deadline_rule = common::DeadlineRule::ExitFirst;

    // Every standard stream is the null device, so there is no output to bound.
    auto ran = common::run_bounded(request, common::ChildDeadline::after_start(kCommandTimeLimit), 0,
                                   common::OverflowPolicy::Refuse);
    if (!ran) {
        using Kind = common::BoundedFailure::Kind;
        switch (ran.error().kind) {
            case Kind::Spawn:
                return common::fail(std::string(kFlushFailed) + ": " + common::os_error_text(ran.error().error_number));
            case Kind::Timeout: return common::fail("清理 macOS DNS 缓存超时");
            case Kind::ExitStatus:
            case Kind::OutputSetup:
            case Kind::OutputRead:
            case Kind::OutputLimit: return common::fail("读取 DNS 缓存刷新结果失败");
        }
        return common::fail("读取 DNS 缓存刷新结果失败");
    }
    if (!ran->status.success()) return common::fail(kFlushFailed);
    return {};
}

}  // namespace

std::vector<FlushCommand> default_flush_commands() {
    return {
        {"/usr/bin/dscacheutil", {"-flushcache"}},
        {"/usr/bin/killall", {"-HUP", "mDNSResponder"}},
    };
}

common::Result<void> flush_dns_cache() { return flush_dns_cache_with(default_flush_commands()); }

common::Result<void> flush_dns_cache_with(const std::vector<FlushCommand>& commands) {
    for (const auto& command : commands) {
        if (auto done = run_flush_command(command); !done) return done;
    }
    return {};
}

}  // namespace tun_dns
