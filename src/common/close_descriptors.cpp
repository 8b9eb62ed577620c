#include "common/close_descriptors.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace common {

// A descriptor at or above the soft RLIMIT_NOFILE exists only if the limit was lowered after it
// was opened, which this process never does; where the limit is unlimited, the compile-time
// bound of the system is used.
int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<int>(limit.rlim_cur);
    }
    const long configured = ::sysconf(_SC_OPEN_MAX);
    return configured > 0 ? static_cast<int>(configured) : 1 << 16;
}

// Closing each number in turn costs a system call per possible descriptor; poll() with no
// events asks kBatch numbers at a time which of them are open (the others come back
// POLLNVAL), and poll is async-signal-safe.
void close_descriptors_from_3(int keep, int limit) {
    constexpr int kBatch = 256;
    pollfd batch[kBatch];
    for (int first = 3; first < limit; first += kBatch) {
        const int count = std::min(kBatch, limit - first);
        for (int i = 0; i < count; ++i) batch[i] = pollfd{first + i, 0, 0};
        const bool known = ::poll(batch, static_cast<nfds_t>(count), 0) >= 0;
        for (int i = 0; i < count; ++i) {
            // When poll itself failed nothing is known, so every number is closed.
            const bool open = !known || (batch[i].revents & POLLNVAL) == 0;
            if (open && batch[i].fd != keep) (void)::close(batch[i].fd);
        }
    }
}

}  // namespace common
