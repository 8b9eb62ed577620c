#include "tun_connectivity/check_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace tun_connectivity {

namespace {

constexpr std::size_t kReadChunk = 8192;

bool make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

common::SpawnRequest check_request(const std::string& program,
                                   const std::vector<std::string>& arguments) {
    common::SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    // Fixed locale and search path, so the tools' output and behaviour do not depend on
    // whatever environment the service itself was started with.
    request.environment = {{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    request.standard_input = common::StandardStream::null_device();
    request.standard_output = common::StandardStream::pipe();
    request.standard_error = common::StandardStream::null_device();
    return request;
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
    if (common::has_passed(deadline)) return std::unexpected(CheckFailure::Timeout);

    auto started = common::spawn(check_request(program, arguments));
    if (!started) return std::unexpected(CheckFailure::Spawn);
    // Every return from here on passes through the guard's destructor: kill and reap.
    ChildGuard child = std::move(*started);

    // The pipe stays with the guard, which kills the child before the pipe is closed.
    const common::UniqueFd& output = child.stdout_pipe();
    if (!output.valid() || !make_non_blocking(output.get())) {
        return std::unexpected(CheckFailure::OutputSetup);
    }

    std::string collected;
    std::array<char, kReadChunk> buffer;
    for (;;) {
        if (common::has_passed(deadline)) return std::unexpected(CheckFailure::Timeout);

        const ssize_t count = ::read(output.get(), buffer.data(), buffer.size());
        if (count > 0) {
            const auto size = static_cast<std::size_t>(count);
            if (collected.size() + size > kCheckOutputLimit) {
                return std::unexpected(CheckFailure::OutputLimit);
            }
            collected.append(buffer.data(), size);
            continue;  // no pause while data flows
        }
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return std::unexpected(CheckFailure::OutputRead);
            }
        } else {
            // End of output; the child may still be running (it closed its stdout early).
            auto state = child.try_wait();
            if (!state) return std::unexpected(CheckFailure::ExitStatus);
            if (const std::optional<common::ExitStatus>& status = *state) {
                CheckOutput result;
                result.stdout = std::move(collected);
                result.exited = status->exited();
                result.code = result.exited ? status->code() : 0;
                return result;
            }
        }
        common::sleep_until_sooner(kCheckPollPause, deadline);
    }
}

}  // namespace tun_connectivity
