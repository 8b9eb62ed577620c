#include "tun_dns/flush_dns_cache.hpp"

#include <chrono>
#include <thread>

#include "common/child_process.hpp"
#include "common/deadline.hpp"
#include "common/os_error.hpp"

namespace tun_dns {

namespace {

constexpr auto kCommandTimeLimit = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr const char* kFlushFailed = "清理 macOS DNS 缓存失败";

common::Result<void> run_flush_command(const FlushCommand& command) {
    common::SpawnRequest request;
    request.program = command.program;
    request.arguments = command.arguments;
    auto child = common::spawn(request);
    if (!child) return common::fail(std::string(kFlushFailed) + ": " + common::os_error_text(child.error()));

    const auto deadline = common::deadline_after(kCommandTimeLimit);
    for (;;) {
        auto state = child->try_wait();
        if (!state) {
            child->kill_and_reap();
            return common::fail("读取 DNS 缓存刷新结果失败");
        }
        if (*state) {
            if (!(*state)->success()) return common::fail(kFlushFailed);
            return {};
        }
        if (common::has_passed(deadline)) {
            child->kill_and_reap();
            return common::fail("清理 macOS DNS 缓存超时");
        }
        // A full interval even when the deadline is nearer: a tool that exits within the poll
        // after its second still counts as finished, so the bound is the limit plus one poll.
        std::this_thread::sleep_for(kPollInterval);
    }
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
