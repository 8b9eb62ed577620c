#include "tun_service/connection/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tun_service {

std::expected<uid_t, int> peer_uid(int connection) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(connection, &uid, &gid) != 0) return std::unexpected(errno);
    return uid;
#else
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(errno);
    }
    if (length != sizeof credentials) return std::unexpected(EINVAL);
    return credentials.uid;
#endif
}

}  // namespace tun_service
