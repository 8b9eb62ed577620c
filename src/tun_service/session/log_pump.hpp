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
// destructor) copies what is still in the pipe and joins the thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/session/bounded_log.hpp"

namespace tun_service {

// Bytes moved from the pipe to the file per read.
inline constexpr std::size_t kLogPumpChunk = 64 * 1024;

class LogPump {
public:
    struct Started;

    // Makes the pipe and starts the thread. The result's write end is for the child's
    // standard output and error; the caller closes its copy once the child is spawned. The
    // error is the bare system text.
    static common::Result<Started> start(common::UniqueFd log_file, std::size_t cap = kLogFileCap);

    ~LogPump();
    LogPump(const LogPump&) = delete;
    LogPump& operator=(const LogPump&) = delete;

    // Copies what the pipe still holds and ends the thread. Safe to call more than once.
    void stop();

private:
    LogPump(common::UniqueFd read_end, BoundedLog log);
    void run();

    common::UniqueFd read_end_;
    BoundedLog log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct LogPump::Started {
    std::unique_ptr<LogPump> pump;
    common::UniqueFd write_end;
};

}  // namespace tun_service
