#include "tun_service/connection/lifeline.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "tun_service/session/cleanup_log.hpp"
#include "tun_service/session/stop_session.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace tun_service {

namespace {

enum class ReadOutcome { Byte, EndOfStream, TimedOut, Failed };

ReadOutcome read_one_byte(int connection) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(connection, &byte, 1, 0);
        if (n == 1) return ReadOutcome::Byte;
        if (n == 0) return ReadOutcome::EndOfStream;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            return ReadOutcome::TimedOut;
        }
        return ReadOutcome::Failed;
    }
}

}  // namespace

bool verification_expired(const SessionChild& session) {
    if (common::now() - session.started < session.context.verification_window) return false;
    std::lock_guard lock(session.slot->mutex);
    return session.slot->session && !session.slot->session->verified;
}

common::Result<void> run_lifeline(int connection, SessionChild& session) {
    if (auto set = common::set_receive_timeout(connection, kLifelinePeriod); !set) {
        return common::fail(common::labelled("lifeline timeout", set.error()));
    }
    for (;;) {
        switch (read_one_byte(connection)) {
            case ReadOutcome::Byte: {
                auto stopped = stop_session(session);
                const auto reply = stopped ? tun_service_shared::success_reply()
                                           : tun_service_shared::failure_reply(stopped.error().message);
                return tun_service_shared::write_reply(connection, reply);
            }
            case ReadOutcome::EndOfStream:
                return common::fail("TUN client closed the lifeline");
            case ReadOutcome::Failed:
                return common::fail(common::last_os_failure("lifeline read"));
            case ReadOutcome::TimedOut:
                break;
        }

        auto state = session.child.try_wait();
        if (!state) return common::fail(common::os_failure("wait TUN child", state.error()));
        if (state->has_value()) return common::fail("TUN child exited");

        if (session.slot->closing.load()) {
            // The service is ending; the drop stops the session and logs a failed restore.
            return common::fail("TUN service is ending");
        }
        if (verification_expired(session)) {
            if (auto stopped = stop_session(session); !stopped) {
                // No client asked for this stop, so no reply would carry its failure, and
                // the drop finds the session already stopped: the log is the only witness.
                log_cleanup_failure(stopped.error().message);
                return stopped;
            }
            return tun_service_shared::write_reply(
                connection, tun_service_shared::failure_reply(std::string(kVerificationTimeoutMessage)));
        }
    }
}

}  // namespace tun_service
