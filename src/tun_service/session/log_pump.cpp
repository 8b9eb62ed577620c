#include "tun_service/session/log_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/close_on_exec.hpp"
#include "common/deadline.hpp"
#include "common/os_error.hpp"

namespace tun_service {

namespace {

// How often the thread looks at the stop request while the pipe is quiet.
constexpr int kQuietPollMs = 100;

bool set_non_blocking(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}

}  // namespace

common::Result<LogPump::Started> LogPump::start(common::UniqueFd log_file, std::size_t cap,
                                                LogPipeReader read_pipe) {
    auto ends = common::make_pipe();
    if (!ends) return common::fail(common::os_error(ends.error()));
    common::UniqueFd read_end = std::move(ends->read_end);
    common::UniqueFd write_end = std::move(ends->write_end);
    // Only the read end is non-blocking: the core writes as to any pipe.
    if (!set_non_blocking(read_end.get())) return common::fail(common::os_error(errno));
    std::unique_ptr<LogPump> pump(new LogPump(std::move(read_end), BoundedLog(std::move(log_file), cap), read_pipe));
    try {
        pump->thread_ = std::thread([raw = pump.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return common::fail(common::os_error(EAGAIN));
    }
    return Started{std::move(pump), std::move(write_end)};
}

LogPump::LogPump(common::UniqueFd read_end, BoundedLog log, LogPipeReader read_pipe)
    : read_end_(std::move(read_end)), read_pipe_(read_pipe), log_(std::move(log)) {}

LogPump::~LogPump() { stop(); }

void LogPump::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void LogPump::run() {
    std::vector<char> chunk(kLogPumpChunk);
    std::optional<common::Instant> drain_deadline;
    for (;;) {
        // A stop copies what is left, but a writer that never pauses (a child of the core
        // still holding the pipe) cannot keep it going.
        if (stopping_ && !drain_deadline) drain_deadline = common::deadline_after(kLogPumpStopDrain);
        if (drain_deadline && common::has_passed(*drain_deadline)) return;
        const ssize_t n = read_pipe_(read_end_.get(), chunk.data(), chunk.size());
        if (n > 0) {
            log_.append(std::span<const char>(chunk.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return;  // every writer has closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        // The pipe is empty: once a stop is asked for, nothing more is waited for.
        if (stopping_) return;
        pollfd watched{read_end_.get(), POLLIN, 0};
        (void)::poll(&watched, 1, kQuietPollMs);
    }
}

}  // namespace tun_service
