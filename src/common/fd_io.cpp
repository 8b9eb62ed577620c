#include "common/fd_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"

namespace common {

Result<void> read_exact(int fd, std::span<char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return fail(std::string(kEarlyEndOfStream));
        } else if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
    return {};
}

Result<void> write_all(int fd, std::span<const char> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // On a socket, send() can turn a vanished peer into EPIPE even where SIGPIPE is not
        // ignored (no_sigpipe.hpp); other descriptors (pipes, files) take a plain write.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, no_sigpipe_send_flags());
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return fail(os_error(EIO));
        } else if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
    return {};
}

namespace {

// Waits for room to write; false with errno set when none came within `limit`.
bool wait_writable(int fd, std::chrono::milliseconds limit) {
    for (;;) {
        pollfd watched{fd, POLLOUT, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
        if (ready > 0) return true;
        if (ready == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

Result<void> write_pieces(int fd, std::span<const std::span<const char>> pieces,
                          std::optional<std::chrono::milliseconds> stall_limit) {
    // A frame is two pieces; only a longer list costs an allocation.
    iovec few[4];
    std::vector<iovec> many(pieces.size() > std::size(few) ? pieces.size() : 0);
    iovec* const left = many.empty() ? few : many.data();
    std::size_t pieces_left = 0;
    for (const auto& piece : pieces) {
        if (!piece.empty()) left[pieces_left++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    const int flags = no_sigpipe_send_flags() | (stall_limit ? MSG_DONTWAIT : 0);
    bool socket = true;
    std::size_t first = 0;
    while (first < pieces_left) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces_left - first, IOV_MAX));
        ssize_t n;
        if (socket) {
            // As in write_all: on a socket, send keeps SIGPIPE away where only a flag can.
            msghdr message{};
            message.msg_iov = left + first;
            message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
            n = ::sendmsg(fd, &message, flags);
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::writev(fd, left + first, count);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (socket && stall_limit && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait_writable(fd, *stall_limit)) continue;
            }
            return fail(os_error(errno));
        }
        if (n == 0) return fail(os_error(EIO));
        auto written = static_cast<std::size_t>(n);
        while (first < pieces_left && written >= left[first].iov_len) written -= left[first++].iov_len;
        if (written > 0) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
            left[first].iov_len -= written;
        }
    }
    return {};
}

}  // namespace

Result<void> write_gathered(int fd, std::span<const std::span<const char>> pieces) {
    return write_pieces(fd, pieces, std::nullopt);
}

Result<void> write_gathered_within(int fd, std::span<const std::span<const char>> pieces,
                                   std::chrono::milliseconds stall_limit) {
    return write_pieces(fd, pieces, stall_limit);
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
    // Read straight into the text, whose room doubles as it fills, rather than through a
    // small buffer: a text of megabytes costs no copy and few calls.
    std::string data;
    std::size_t size = 0;
    while (size < limit) {
        if (size == data.size()) data.resize(std::min(limit, std::max<std::size_t>(16384, 2 * size)));
        const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
    data.resize(size);
    return data;
}

namespace {

Result<void> set_timeout(int socket_fd, int option, std::chrono::microseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(socket_fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return fail(os_error(errno));
    }
    return {};
}

}  // namespace

Result<void> set_receive_timeout(int socket_fd, std::chrono::microseconds timeout) {
    return set_timeout(socket_fd, SO_RCVTIMEO, timeout);
}

Result<void> set_send_timeout(int socket_fd, std::chrono::microseconds timeout) {
    return set_timeout(socket_fd, SO_SNDTIMEO, timeout);
}

}  // namespace common
