// Writes to a socket whose peer has gone give EPIPE instead of raising SIGPIPE. Linux has a
// per-call flag (MSG_NOSIGNAL); BSD-derived systems, macOS among them, have a per-socket option
// (SO_NOSIGPIPE). Where a system has neither, nothing here can help: both programs of the
// service ignore SIGPIPE at start for that reason (and as a second guard everywhere).
#pragma once

#include <expected>

namespace common {

// The flags argument for send() that keeps SIGPIPE away, or 0 where there is no such flag.
int no_sigpipe_send_flags();

// Sets the per-socket option where the system has one; does nothing elsewhere.
std::expected<void, int> suppress_sigpipe(int socket_fd);

}  // namespace common
