#include "configd/configd_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/fd_io.hpp"

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "configd/configd_session.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace sandbox {

namespace {

bool peer_is_root(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == 0;
}

// A watcher that stops reading must not hold up the clients whose changes it hears of.
constexpr std::chrono::seconds kNoticeSendLimit{2};

void serve_client(common::UniqueFd client, std::shared_ptr<tun_dns::InMemoryConfigState> state,
                  std::shared_ptr<AdminLock> admin_lock) {
    // Responses (this thread) and notices (any thread that changes a watched key) share the
    // socket one whole frame at a time. Declared before the session, which stops every notice
    // when it goes.
    std::mutex writing;
    const int fd = client.get();
    (void)common::set_send_timeout(fd, kNoticeSendLimit);
    auto sink = [&writing, fd](const nlohmann::json& notice) {
        std::lock_guard lock(writing);
        // A frame cut off would garble the stream: the connection ends instead.
        if (!tun_dns::write_configd_frame(fd, notice)) ::shutdown(fd, SHUT_RDWR);
    };
    ConfigdSession session(std::move(state), std::move(admin_lock), peer_is_root(fd), sink);
    for (;;) {
        auto request = tun_dns::read_configd_frame(fd);
        if (!request) return;  // the client closed (or broke) the connection
        auto response = session.handle(*request);
        std::lock_guard lock(writing);
        if (!tun_dns::write_configd_frame(fd, response)) return;
    }
}

}  // namespace

common::Result<void> serve_configd(const std::string& socket_path,
                                   std::shared_ptr<tun_dns::InMemoryConfigState> state) {
    const auto slash = socket_path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = socket_path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return common::fail(common::last_os_failure("create configd directory"));
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return common::fail("configd socket path too long");
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ::unlink(socket_path.c_str());
    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return common::fail(common::last_os_failure("configd socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return common::fail(common::last_os_failure("listen configd"));
    }
    if (::chmod(socket_path.c_str(), 0666) != 0) return common::fail(common::last_os_failure("protect configd socket"));

    // Shared with the client threads, which may outlive this function when accepting fails.
    auto admin_lock = std::make_shared<AdminLock>();
    for (;;) {
        const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return common::fail(common::last_os_failure("accept configd connection"));
        }
        std::thread(serve_client, common::UniqueFd(client), state, admin_lock).detach();
    }
}

}  // namespace sandbox
