#include "common/regular_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace common {

UniqueFd open_regular_file(int directory, const char* name) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO's writer.
    UniqueFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return file;
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return UniqueFd();
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // A regular file never blocks; reads go on as usual.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

}  // namespace common
