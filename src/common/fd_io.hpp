// Whole reads and writes on blocking descriptors, retried on EINTR. The error of each is the
// bare system text (see os_error.hpp); callers put their own label in front of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "common/client_error.hpp"

namespace common {

// Reads exactly buffer.size() bytes. An end of stream first gives "failed to fill whole buffer".
Result<void> read_exact(int fd, std::span<char> buffer);

// Writes every byte of `data`.
Result<void> write_all(int fd, std::span<const char> data);

// Writes every byte of each piece, in order, in one call wherever the descriptor takes them
// all at once: a frame's header and body leave together, with no copy of the body.
Result<void> write_gathered(int fd, std::span<const std::span<const char>> pieces);

// write_gathered on a socket that may never make the caller wait longer than `stall_limit`
// for room, whatever time-out the socket has (none is needed): a peer that takes no bytes for
// that long fails the write with the text of a timed-out send (EAGAIN). Ready room costs no
// extra call. A descriptor that is not a socket is written as write_gathered does.
Result<void> write_gathered_within(int fd, std::span<const std::span<const char>> pieces,
                                   std::chrono::milliseconds stall_limit);

// Reads until end of stream or until `limit` bytes are held, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// Sets SO_RCVTIMEO / SO_SNDTIMEO on a socket. The error is the bare system text.
Result<void> set_receive_timeout(int socket_fd, std::chrono::microseconds timeout);
Result<void> set_send_timeout(int socket_fd, std::chrono::microseconds timeout);

}  // namespace common
