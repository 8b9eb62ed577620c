#include "tun_service/startup/run_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service/startup/command_line.hpp"
#include "tun_service/startup/installation_checks.hpp"

namespace tun_service {

namespace {

common::Result<common::UniqueFd> bind_control_socket(const std::string& path, uid_t installing_uid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return common::fail(common::os_failure("listen TUN service", ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return common::fail(common::last_os_failure("listen TUN service"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return common::fail(common::last_os_failure("listen TUN service"));
    }
    if (::chown(path.c_str(), installing_uid, 0) != 0) {
        return common::fail(common::last_os_failure("set TUN socket owner"));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        return common::fail(common::last_os_failure("protect TUN socket"));
    }
    return listener;
}

}  // namespace

common::Result<PreparedService> prepare_service(const ServicePaths& paths,
                                                std::span<const std::string> arguments,
                                                PlatformOperations operations) {
    if (::geteuid() != 0) return common::fail("TUN service must run as a system LaunchDaemon");
    auto installing_uid = parse_owner_uid(arguments);
    if (!installing_uid) return common::fail("invalid installing user");
    if (!binary_is_root_owned(paths.service_binary) || !binary_is_root_owned(paths.mihomo)) {
        return common::fail("installed TUN binaries are not root-owned");
    }
    if (!installation_is_root_owned(paths.installation_dir)) {
        return common::fail("TUN installation directory is not root-owned");
    }
    if (auto ready = ensure_service_directory(paths.run_dir, 0700); !ready) return common::fail(ready.error());
    if (auto ready = ensure_service_directory(paths.socket_dir, 0755); !ready) return common::fail(ready.error());

    PreparedService service;
    service.installing_uid = *installing_uid;
    service.context.mihomo_path = paths.mihomo;
    service.context.run_dir = paths.run_dir;
    service.context.verification_window = std::chrono::seconds(20);
    service.context.operations = std::move(operations);

    // Repair whatever an earlier run that ended abruptly left in the system DNS.
    auto restored = service.context.operations.restore_dns(paths.run_dir);
    if (!restored) return common::fail(restored.error());
    if (!restored->flushed) {
        if (auto flushed = service.context.operations.flush_dns_cache(); !flushed) {
            return common::fail(flushed.error());
        }
    }

    if (auto cleaned = remove_stale_files({paths.run_dir + "/session.json",
                                           paths.run_dir + "/controller.sock",
                                           paths.run_dir + "/mihomo.log", paths.control_socket});
        !cleaned) {
        return common::fail(cleaned.error());
    }

    auto listener = bind_control_socket(paths.control_socket, *installing_uid);
    if (!listener) return common::fail(listener.error());
    service.listener = std::move(*listener);
    service.slot = std::make_shared<SessionSlot>();
    return service;
}

common::ClientError accept_connections(PreparedService& service) {
    for (;;) {
        const int accepted = ::accept4(service.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            // A client that gave up between connect and accept, or an interrupted call, is
            // not a failure of the listener; stopping the daemon for it would let any local
            // process end the service.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return common::last_os_failure("accept TUN service connection");
        }
        common::UniqueFd connection(accepted);
        try {
            std::thread(
                [connection = std::move(connection), uid = service.installing_uid,
                 context = service.context, slot = service.slot]() mutable {
                    (void)handle_connection(std::move(connection), uid, std::move(context),
                                            std::move(slot));
                })
                .detach();
        } catch (const std::system_error&) {
            // Without a thread the connection cannot be served and the service is in no state
            // to go on: end the process and let launchd start it afresh.
            std::_Exit(EXIT_FAILURE);
        }
    }
}

common::ClientError run_service(std::span<const std::string> arguments) {
    auto service = prepare_service(ServicePaths::installed(), arguments, production_operations());
    if (!service) return service.error();
    return accept_connections(*service);
}

}  // namespace tun_service
