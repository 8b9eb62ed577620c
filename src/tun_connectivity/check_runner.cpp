#include "tun_connectivity/check_runner.hpp"

#include <utility>

#include "common/bounded_child.hpp"

namespace tun_connectivity {

namespace {

common::BoundedRequest check_request(const std::string& program, const std::vector<std::string>& arguments) {
    common::BoundedRequest request;
    request.spawn.program = program;
    request.spawn.arguments = arguments;
    // Fixed locale and search path, so the tools' output and behaviour do not depend on
    // whatever environment the service itself was started with.
    request.spawn.environment = {{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    request.spawn.standard_input = common::StandardStream::null_device();
    request.spawn.standard_output = common::StandardStream::pipe();
    request.spawn.standard_error = common::StandardStream::null_device();
    request.poll_interval = kCheckPollPause;
    // Nothing counts once the deadline has passed, and a result needs the whole output: a
    // command whose output is still open (by itself or a grandchild) has not finished.
    request.deadline_rule = common::DeadlineRule::Strict;
    request.ends = common::RunEnds::AtEndOfOutput;
    return request;
}

CheckFailure check_failure(common::BoundedFailure::Kind kind) {
    using Kind = common::BoundedFailure::Kind;
    switch (kind) {
        case Kind::Timeout: return CheckFailure::Timeout;
        case Kind::Spawn: return CheckFailure::Spawn;
        case Kind::OutputSetup: return CheckFailure::OutputSetup;
        case Kind::OutputRead: return CheckFailure::OutputRead;
        case Kind::ExitStatus: return CheckFailure::ExitStatus;
        case Kind::OutputLimit: return CheckFailure::OutputLimit;
    }
    return CheckFailure::Spawn;
}

}  // namespace

std::string_view check_failure_text(CheckFailure failure) {
    switch (failure) {
        case CheckFailure::Timeout: return "执行超时";
        case CheckFailure::Spawn: return "无法启动检查命令";
        case CheckFailure::OutputSetup: return "无法准备检查输出";
        case CheckFailure::OutputRead: return "无法读取检查输出";
        case CheckFailure::ExitStatus: return "无法读取检查退出状态";
        case CheckFailure::OutputLimit: return "检查输出超过限制";
    }
    return "无法启动检查命令";
}

CheckResult run_check(const std::string& program, const std::vector<std::string>& arguments,
                      common::Instant deadline) {
    auto ran = common::run_bounded(check_request(program, arguments), common::ChildDeadline::at(deadline),
                                   kCheckOutputLimit, common::OverflowPolicy::Refuse);
    if (!ran) return std::unexpected(check_failure(ran.error().kind));
    CheckOutput result;
    result.stdout = std::move(ran->output);
    result.exited = ran->status.exited();
    result.code = result.exited ? ran->status.code() : 0;
    return result;
}

}  // namespace tun_connectivity
