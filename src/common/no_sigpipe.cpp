#include "common/no_sigpipe.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace common {

int no_sigpipe_send_flags() {
#if defined(OSMIRA_HAVE_MSG_NOSIGNAL)
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
}

std::expected<void, int> suppress_sigpipe(int socket_fd) {
#if defined(OSMIRA_HAVE_SO_NOSIGPIPE)
    const int on = 1;
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        return std::unexpected(errno);
    }
#else
    (void)socket_fd;
#endif
    return {};
}

}  // namespace common
