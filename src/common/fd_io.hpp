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

// Reads until end of stream or until `limit` bytes are held, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// Sets SO_RCVTIMEO / SO_SNDTIMEO on a socket. The error is the bare system text.
Result<void> set_receive_timeout(int socket_fd, std::chrono::microseconds timeout);
Result<void> set_send_timeout(int socket_fd, std::chrono::microseconds timeout);

}  // namespace common
