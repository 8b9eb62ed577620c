#include "common/unique_fd.hpp"

#include <unistd.h>

namespace common {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // Never retry close on EINTR: on Linux and macOS the descriptor is gone either way.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace common
