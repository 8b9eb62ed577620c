// LogPump: the proxy core writes its standard output and error into a pipe, and this pump's
// thread copies what arrives into "mihomo.log" through a BoundedLog. The pump always keeps
// reading, so the core never blocks on its log however much it prints; what the cap leaves
// out is discarded.
//
// A pipe also means a core that outlives the service (which ended without stopping it) is
// ended by SIGPIPE at its next log line instead of running on unseen, should its guard
// (core_guard.hpp) not have ended it first.
//
// Owns the pipe's read end, the log descriptor and the thread. stop() (also run by the
// destructor) copies what is still in the pipe for at most kLogPumpStopDrain, so a writer
// that never pauses cannot hold it, and joins the thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/session/bounded_log.hpp"

namespace tun_service {

// Bytes moved from the pipe to the file per read.
inline constexpr std::size_t kLogPumpChunk = 64 * 1024;

// How long a stop keeps copying what is still coming.
inline constexpr auto kLogPumpStopDrain = std::chrono::milliseconds(200);

// How the pipe is read: read(2) in the service. A seam for tests of the stop, which need a
// pipe that never runs dry (no real writer outpaces the pump reliably).
using LogPipeReader = ssize_t (*)(int fd, void* buffer, std::size_t size);

class LogPump {
public:
    struct Started;

    // Makes the pipe and starts the thread. The result's write end is for the child's
    // standard output and error; the caller closes its copy once the child is spawned. The
    // error is the bare system text. The pipe is read through `read_pipe`; the thread still
    // waits on the real read end while that reports "would block".
    static common::Result<Started> start(common::UniqueFd log_file, std::size_t cap = kLogFileCap,
                                         LogPipeReader read_pipe = ::read);

    ~LogPump();
    LogPump(const LogPump&) = delete;
    LogPump& operator=(const LogPump&) = delete;

    // Copies what the pipe still holds, for at most kLogPumpStopDrain, and ends the thread.
    // Safe to call more than once.
    void stop();

private:
    LogPump(common::UniqueFd read_end, BoundedLog log, LogPipeReader read_pipe);
    void run();

    common::UniqueFd read_end_;
    LogPipeReader read_pipe_;
    BoundedLog log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct LogPump::Started {
    std::unique_ptr<LogPump> pump;
    common::UniqueFd write_end;
};

}  // namespace tun_service
