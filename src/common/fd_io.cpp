#include "common/fd_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string data;
    char chunk[16384];
    while (data.size() < limit) {
        const std::size_t want = std::min(sizeof chunk, limit - data.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n > 0) {
            data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(os_error(errno));
        }
    }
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
