// Descriptors created close-on-exec. Where the system has a call that creates and marks in one
// step (pipe2, SOCK_CLOEXEC, accept4) that call is used; elsewhere the descriptor is created and
// then marked with fcntl. The two-step form leaves a moment in which a child started by another
// thread could inherit the descriptor, which is why spawn() (child_process.hpp) never relies on
// close-on-exec alone and closes everything from 3 up in the child itself.
//
// Errors are the errno of the failing call; on failure nothing stays open.
#pragma once

#include <expected>

#include "common/unique_fd.hpp"

namespace common {

// Sets FD_CLOEXEC on `fd`, keeping its other descriptor flags.
std::expected<void, int> set_close_on_exec(int fd);

struct PipeEnds {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec.
std::expected<PipeEnds, int> make_pipe();

// socket(domain, type, protocol), close-on-exec.
std::expected<UniqueFd, int> make_socket(int domain, int type, int protocol);

// accept() on a listening socket; the connection is close-on-exec. EINTR and ECONNABORTED come
// back to the caller like any other error.
std::expected<UniqueFd, int> accept_connection(int listener);

}  // namespace common
