#include "tun_service/session/relay_controller.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace tun_service {

namespace {

constexpr std::size_t kShortestAnswer = 13;

common::Result<common::UniqueFd> connect_controller(const std::string& socket_path) {
    constexpr std::string_view label = "connect private TUN controller";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        return common::fail(common::os_failure(label, ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    common::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return common::fail(common::last_os_failure(label));
    int rc;
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return common::fail(common::last_os_failure(label));
    return socket;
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

    auto socket = connect_controller(socket_path);
    if (!socket) return common::fail(socket.error());
    if (auto set = common::set_receive_timeout(socket->get(), kControllerTimeout); !set) {
        return common::fail(common::labelled("controller timeout", set.error()));
    }
    if (auto set = common::set_send_timeout(socket->get(), kControllerTimeout); !set) {
        return common::fail(common::labelled("controller timeout", set.error()));
    }

    if (auto sent = common::write_all(socket->get(), controller_request_bytes(path)); !sent) {
        return common::fail(common::labelled("read TUN controller", sent.error()));
    }
    auto answer = common::read_up_to(socket->get(), kControllerReadLimit);
    if (!answer) return common::fail(common::labelled("read TUN controller", answer.error()));
    socket->reset();

    if (!is_success_answer(*answer)) return common::fail("TUN controller response invalid");
    return std::move(*answer);
}

}  // namespace tun_service
