#include "tun_service/connection/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tun_service {

// getpeereid where the system has it (macOS, the BSDs), else SO_PEERCRED (Linux). Both give
// the credentials the peer had when it connected, not whatever it holds later.
std::expected<uid_t, int> peer_uid(int connection) {
#if defined(OSMIRA_HAVE_GETPEEREID)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(connection, &uid, &gid) != 0) return std::unexpected(errno);
    return uid;
#elif defined(OSMIRA_HAVE_SO_PEERCRED)
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(errno);
    }
    if (length != sizeof credentials) return std::unexpected(EINVAL);
    return credentials.uid;
#else
#error "no way to learn a Unix-socket peer's uid on this system"
#endif
}

}  // namespace tun_service
