#include "common/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/close_on_exec.hpp"
#include "common/no_sigpipe.hpp"

namespace common {

namespace {

std::expected<UniqueFd, int> stream_socket() {
    auto socket = make_socket(AF_UNIX, SOCK_STREAM, 0);
    if (!socket) return socket;
    if (auto kept = suppress_sigpipe(socket->get()); !kept) return std::unexpected(kept.error());
    return socket;
}

// After EINTR a connect goes on in the background; calling it again would report EALREADY.
// Wait until it has finished and take its outcome from SO_ERROR.
int finish_interrupted_connect(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&watched, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

std::expected<void, int> set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(errno);
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(errno);
    return {};
}

// How often a connect refused for a full queue is tried again. Linux gives a non-blocking
// connect to such a listener EAGAIN and nothing to wait on, so it can only be retried.
constexpr auto kFullQueueRetry = std::chrono::milliseconds(10);

// Waits for a connect in progress to finish by the deadline; its outcome, from SO_ERROR.
int finish_connect_before(int fd, Instant deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(time_left(deadline));
        if (left.count() <= 0) return EAGAIN;
        pollfd watched{fd, POLLOUT, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

}  // namespace

std::expected<UnixAddress, int> unix_address(std::string_view path) {
    UnixAddress result;
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    if (path.size() >= sizeof result.address.sun_path) return std::unexpected(ENAMETOOLONG);
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#if defined(OSMIRA_HAVE_SUN_LEN)
    // BSD-derived systems carry the length in the address as well.
    result.address.sun_len = static_cast<decltype(result.address.sun_len)>(result.length);
#endif
    return result;
}

std::expected<UniqueFd, int> connect_unix(std::string_view path) {
    auto address = unix_address(path);
    if (!address) return std::unexpected(address.error());
    auto socket = stream_socket();
    if (!socket) return socket;
    if (::connect(socket->get(), address->get(), address->length) != 0) {
        const int error = errno == EINTR ? finish_interrupted_connect(socket->get()) : errno;
        if (error != 0) return std::unexpected(error);
    }
    return socket;
}

std::expected<UniqueFd, int> connect_unix_before(std::string_view path, Instant deadline) {
    auto address = unix_address(path);
    if (!address) return std::unexpected(address.error());
    auto socket = stream_socket();
    if (!socket) return socket;
    if (auto set = set_blocking(socket->get(), false); !set) return std::unexpected(set.error());
    for (;;) {
        if (::connect(socket->get(), address->get(), address->length) == 0) break;
        const int error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            if (const int outcome = finish_connect_before(socket->get(), deadline); outcome != 0) {
                return std::unexpected(outcome);
            }
            break;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(error);
        if (has_passed(deadline)) return std::unexpected(EAGAIN);
        sleep_until_sooner(kFullQueueRetry, deadline);
    }
    if (auto set = set_blocking(socket->get(), true); !set) return std::unexpected(set.error());
    return socket;
}

std::expected<UniqueFd, int> listen_unix(std::string_view path, int backlog) {
    auto address = unix_address(path);
    if (!address) return std::unexpected(address.error());
    auto socket = stream_socket();
    if (!socket) return socket;
    if (::bind(socket->get(), address->get(), address->length) != 0 ||
        ::listen(socket->get(), backlog) != 0) {
        return std::unexpected(errno);
    }
    return socket;
}

std::expected<UniqueFd, int> accept_unix(int listener) {
    auto connection = accept_connection(listener);
    if (!connection) return connection;
    if (auto set = set_blocking(connection->get(), true); !set) return std::unexpected(set.error());
    // Accepted sockets inherit the listener's options on BSD; setting it again costs nothing
    // and does not depend on that.
    if (auto kept = suppress_sigpipe(connection->get()); !kept) return std::unexpected(kept.error());
    return connection;
}

}  // namespace common
