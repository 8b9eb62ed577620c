// Stream sockets in the Unix domain: the address with its length check, connect, listen and
// accept, every descriptor close-on-exec and, where the system has a per-socket option for it,
// kept from raising SIGPIPE (no_sigpipe.hpp). The only socket file whose code differs per OS.
//
// Errors are errno values, so each caller keeps its own label and can branch on the kind
// (a missing socket file is ENOENT, a daemon not listening ECONNREFUSED). Nothing here
// removes, creates or changes the mode of a socket file besides what bind() itself creates.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <string_view>

#include "common/deadline.hpp"
#include "common/unique_fd.hpp"

namespace common {

struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;  // what bind() and connect() are given

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of a socket file. A path that does not fit sun_path with its terminating NUL
// gives ENAMETOOLONG; an empty path, or one with a NUL inside, gives EINVAL (either would
// name some other socket than the one asked for).
std::expected<UnixAddress, int> unix_address(std::string_view path);

// A connected stream socket. A connect interrupted by a signal is waited for, not repeated.
std::expected<UniqueFd, int> connect_unix(std::string_view path);

// A connected stream socket, or EAGAIN once `deadline` has passed without one. The connect
// itself never blocks: a listener that has stopped accepting (its queue full, so a blocking
// connect on Linux waits for as long as it takes) costs the caller no more than the deadline.
// The socket comes back in blocking mode, like one from connect_unix.
std::expected<UniqueFd, int> connect_unix_before(std::string_view path, Instant deadline);

// A stream socket bound to `path` and listening. The socket file must not exist yet.
std::expected<UniqueFd, int> listen_unix(std::string_view path, int backlog = SOMAXCONN);

// The next connection on a listener from listen_unix, or the errno of accept (EINTR and
// ECONNABORTED included, so the caller decides whether to go on; EAGAIN from a non-blocking
// listener with nothing pending). The connection is in blocking mode whatever the listener's
// mode, since BSD-derived systems hand a non-blocking listener's flag on to what it accepts.
std::expected<UniqueFd, int> accept_unix(int listener);

}  // namespace common
