#include "control_client.hpp"

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unix_socket.hpp"

namespace tools {

common::Result<common::UniqueFd> connect_control(const std::string& socket_path,
                                                 std::chrono::milliseconds timeout) {
    auto fd = common::connect_unix(socket_path);
    if (!fd) {
        const int error = fd.error();
        if (error == ENAMETOOLONG) return common::fail("control socket path too long");
        std::string message = common::os_failure("connect TUN service " + socket_path, error).message;
        if (error == ENOENT || error == ECONNREFUSED) message += "; is the TUN service running?";
        if (error == EACCES) message += "; only the user who installed the TUN service may use it";
        return common::fail(std::move(message));
    }
    if (auto set = common::set_receive_timeout(fd->get(), timeout); !set) return common::fail(set.error());
    if (auto set = common::set_send_timeout(fd->get(), timeout); !set) return common::fail(set.error());
    return std::move(*fd);
}

common::Result<tun_service_shared::Reply> exchange(int fd, const tun_service_shared::Request& request) {
    if (auto written = tun_service_shared::write_request(fd, request); !written) return common::fail(written.error());
    auto reply = tun_service_shared::read_reply(fd);
    if (!reply) return common::fail(common::labelled("no reply from the TUN service", reply.error()));
    return reply;
}

common::Result<tun_service_shared::Reply> request_once(const std::string& socket_path,
                                                       const tun_service_shared::Request& request,
                                                       std::chrono::milliseconds timeout) {
    auto fd = connect_control(socket_path, timeout);
    if (!fd) return common::fail(fd.error());
    return exchange(fd->get(), request);
}

}  // namespace tools
