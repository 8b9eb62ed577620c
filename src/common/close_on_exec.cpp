#include "common/close_on_exec.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace common {

namespace {

// Takes ownership of a freshly created descriptor and marks it, closing it if that fails.
[[maybe_unused]] std::expected<UniqueFd, int> owned_close_on_exec(int fd) {
    if (fd < 0) return std::unexpected(errno);
    UniqueFd owned(fd);
    if (auto marked = set_close_on_exec(fd); !marked) return std::unexpected(marked.error());
    return owned;
}

}  // namespace

std::expected<void, int> set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return std::unexpected(errno);
    if ((flags & FD_CLOEXEC) != 0) return {};
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(errno);
    return {};
}

std::expected<PipeEnds, int> make_pipe() {
    int ends[2];
#if defined(OSMIRA_HAVE_PIPE2)
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
#else
    if (::pipe(ends) != 0) return std::unexpected(errno);
    PipeEnds pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (auto marked = set_close_on_exec(ends[0]); !marked) return std::unexpected(marked.error());
    if (auto marked = set_close_on_exec(ends[1]); !marked) return std::unexpected(marked.error());
    return pipe;
#endif
}

std::expected<UniqueFd, int> make_socket(int domain, int type, int protocol) {
#if defined(OSMIRA_HAVE_SOCK_CLOEXEC)
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
#else
    return owned_close_on_exec(::socket(domain, type, protocol));
#endif
}

std::expected<UniqueFd, int> accept_connection(int listener) {
#if defined(OSMIRA_HAVE_ACCEPT4)
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
#else
    return owned_close_on_exec(::accept(listener, nullptr, nullptr));
#endif
}

}  // namespace common
