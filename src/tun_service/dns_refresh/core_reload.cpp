#include "tun_service/dns_refresh/core_reload.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"

namespace tun_service {

namespace {

// An answer is one status line and a few headers; the body is not needed.
constexpr std::size_t kAnswerLimit = 64 * 1024;
constexpr const char* kLabel = "reload TUN core";

enum class Wait { Ready, Cancelled, TimedOut, Failed };

Wait wait_for(int socket, short events, common::Instant deadline, int cancel_fd) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline));
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd watched[2] = {{socket, events, 0}, {cancel_fd, POLLIN, 0}};
        const int ready = ::poll(watched, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Wait::Failed;
        if (ready == 0) continue;
        if (cancel_fd >= 0 && watched[1].revents != 0) return Wait::Cancelled;
        return Wait::Ready;
    }
}

common::Result<void> failed_wait(Wait wait) {
    if (wait == Wait::Cancelled) return common::fail("reload cancelled");
    if (wait == Wait::TimedOut) return common::fail(common::os_failure(kLabel, EAGAIN));
    return common::fail(common::last_os_failure(kLabel));
}

}  // namespace

std::string reload_request_bytes(std::string_view config_path) {
    const std::string body = nlohmann::json{{"path", std::string(config_path)}}.dump();
    return "PUT /configs?force=true HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool reload_succeeded(std::string_view answer) {
    // "HTTP/1.x 2": the version and the status's first digit.
    return answer.size() >= 12 && (answer.starts_with("HTTP/1.0 2") || answer.starts_with("HTTP/1.1 2")) &&
           answer[11] >= '0' && answer[11] <= '9' && answer[10] >= '0' && answer[10] <= '9' &&
           (answer.size() == 12 || answer[12] == ' ' || answer[12] == '\r');
}

common::Result<void> reload_core(const std::string& socket_path, const std::string& config_path,
                                 common::Instant deadline, int cancel_fd) {
    auto socket = common::connect_unix(socket_path);
    if (!socket) return common::fail(common::os_failure(kLabel, socket.error()));
    const int fd = socket->get();

    const std::string request = reload_request_bytes(config_path);
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (auto wait = wait_for(fd, POLLOUT, deadline, cancel_fd); wait != Wait::Ready) return failed_wait(wait);
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, common::no_sigpipe_send_flags());
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return common::fail(common::last_os_failure(kLabel));
        }
    }

    std::string answer;
    char chunk[4096];
    while (answer.size() < kAnswerLimit) {
        if (auto wait = wait_for(fd, POLLIN, deadline, cancel_fd); wait != Wait::Ready) return failed_wait(wait);
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
            // The status line is all that is judged; the rest need not be waited for.
            if (answer.find("\r\n") != std::string::npos) break;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            return common::fail(common::last_os_failure(kLabel));
        }
    }
    if (!reload_succeeded(answer)) {
        const std::string status = answer.substr(0, answer.find("\r\n"));
        return common::fail("TUN core refused the reload: " + (status.empty() ? std::string("no answer") : status));
    }
    return {};
}

}  // namespace tun_service
