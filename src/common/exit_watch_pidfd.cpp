#include <sys/syscall.h>
#include <unistd.h>

#include "common/exit_watch.hpp"

namespace common {

// A pidfd polls readable once its process has ended; it is always close-on-exec. A kernel
// without the call (ENOSYS) gives no watch, and the callers look every poll interval.
std::optional<ExitWatch> ExitWatch::open(pid_t pid) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!fd) return std::nullopt;
    return ExitWatch(std::move(fd));
}

bool ExitWatch::available() { return true; }

}  // namespace common
