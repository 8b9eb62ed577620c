#include "tun_service/session/relay_controller.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include "common/deadline.hpp"
#include "common/fd_io.hpp"
#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"

namespace tun_service {

namespace {

// The length of "HTTP/1.0 200 ": the least an answer must hold to carry a status.
constexpr std::size_t kShortestAnswer = std::string_view("HTTP/1.0 200 ").size();

// A core that has stopped accepting fills its queue; the connect then waits no longer than
// the rest of the exchange would.
common::Result<common::UniqueFd> connect_controller(const std::string& socket_path, common::Instant deadline) {
    auto socket = common::connect_unix_before(socket_path, deadline);
    if (!socket) return common::fail(common::os_failure("connect private TUN controller", socket.error()));
    return std::move(*socket);
}

// Waits until the socket is ready for `events` or the exchange's deadline passes. A passed
// deadline reports what a timed-out socket call reports, so one text covers both.
common::Result<void> wait_ready(int socket, short events, common::Instant deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline));
        if (left.count() <= 0) return common::fail(common::os_error(EAGAIN));
        pollfd watched{socket, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return common::fail(common::os_error(errno));
    }
}

common::Result<void> send_before(int socket, std::string_view data, common::Instant deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (auto ready = wait_ready(socket, POLLOUT, deadline); !ready) return ready;
        const ssize_t n = ::send(socket, data.data() + done, data.size() - done, common::no_sigpipe_send_flags());
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return common::fail(common::os_error(errno));
        }
    }
    return {};
}

// Reads until the controller closes or `limit` bytes are held. Bytes that arrive in a
// trickle do not extend the exchange: an answer cut off by the deadline is a failure.
common::Result<std::string> read_before(int socket, std::size_t limit, common::Instant deadline) {
    std::string data;
    char chunk[16384];
    while (data.size() < limit) {
        if (auto ready = wait_ready(socket, POLLIN, deadline); !ready) return common::fail(ready.error());
        const ssize_t n = ::read(socket, chunk, std::min(sizeof chunk, limit - data.size()));
        if (n > 0) {
            data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return common::fail(common::os_error(errno));
        }
    }
    return data;
}

bool is_success_answer(std::string_view answer) {
    if (answer.size() < kShortestAnswer || answer.size() >= kControllerReadLimit) return false;
    return answer.starts_with("HTTP/1.1 200 ") || answer.starts_with("HTTP/1.0 200 ");
}

}  // namespace

bool controller_path_allowed(std::string_view path) {
    return path == "/configs" || path == "/connections";
}

std::string controller_request_bytes(std::string_view path) {
    std::string request = "GET ";
    request.append(path).append(" HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return request;
}

common::Result<std::string> relay_controller(const std::string& socket_path, std::string_view path) {
    if (!controller_path_allowed(path)) return common::fail("TUN controller operation not permitted");

    const auto deadline = common::deadline_after(kControllerTimeout);
    auto socket = connect_controller(socket_path, deadline);
    if (!socket) return common::fail(socket.error());
    if (auto set = common::set_receive_timeout(socket->get(), kControllerTimeout); !set) {
        return common::fail(common::labelled("controller timeout", set.error()));
    }
    if (auto set = common::set_send_timeout(socket->get(), kControllerTimeout); !set) {
        return common::fail(common::labelled("controller timeout", set.error()));
    }

    if (auto sent = send_before(socket->get(), controller_request_bytes(path), deadline); !sent) {
        return common::fail(common::labelled("read TUN controller", sent.error()));
    }
    auto answer = read_before(socket->get(), kControllerReadLimit, deadline);
    if (!answer) return common::fail(common::labelled("read TUN controller", answer.error()));
    socket->reset();

    if (!is_success_answer(*answer)) return common::fail("TUN controller response invalid");
    return std::move(*answer);
}

}  // namespace tun_service
