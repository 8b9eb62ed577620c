// The platform part of spawn() (child_process.hpp): starting a prepared program with exactly
// its three standard streams, an empty signal mask, default signal dispositions and, when
// asked, a process group of its own (set before the program runs). Used only
// by child_process.cpp. Two files define it and the build links one:
//   start_child_posix_spawn.cpp  where posix_spawn can close every descriptor from 3 up in the
//                                child by itself (POSIX_SPAWN_CLOEXEC_DEFAULT on macOS, the
//                                closefrom file action on Linux) and change directory;
//   start_child_fork.cpp         elsewhere: fork, then in the child setpgid, dup2, chdir,
//                                close every descriptor from 3 up one by one, reset signals
//                                and execve.
// Neither relies on the parent's descriptors being close-on-exec.
#pragma once

#include <sys/types.h>

#include <expected>

namespace common {

struct ChildStart {
    const char* program = nullptr;           // absolute path, run as given (never searched)
    char* const* argv = nullptr;             // null-terminated
    char* const* envp = nullptr;             // null-terminated
    const char* working_directory = nullptr; // nullptr: the parent's
    int streams[3] = {-1, -1, -1};           // the parent's descriptors the child gets as 0, 1, 2
    bool own_process_group = false;          // the child leads a new group (its pid is its id)
};

// The child's pid, or the errno of the failure (including that of a failed exec).
std::expected<pid_t, int> start_child(const ChildStart& start);

}  // namespace common
