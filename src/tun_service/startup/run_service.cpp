#include "tun_service/startup/run_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/deadline.hpp"
#include "common/os_error.hpp"
#include "common/unix_socket.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service/session/core_record.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/startup/command_line.hpp"
#include "tun_service/startup/installation_checks.hpp"
#include "tun_service/startup/termination_signal.hpp"

namespace tun_service {

namespace {

common::Result<common::UniqueFd> bind_control_socket(const std::string& path, uid_t installing_uid) {
    auto listener = common::listen_unix(path);
    if (!listener) return common::fail(common::os_failure("listen TUN service", listener.error()));
    if (::chown(path.c_str(), installing_uid, 0) != 0) {
        return common::fail(common::last_os_failure("set TUN socket owner"));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        return common::fail(common::last_os_failure("protect TUN socket"));
    }
    return std::move(*listener);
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
    // Held from here on: a run directory renamed away and replaced later redirects nothing.
    auto run_directory = RunDirectory::open(paths.run_dir);
    if (!run_directory) return common::fail(run_directory.error());
    if (auto private_dir = run_directory->check_private(0); !private_dir) return common::fail(private_dir.error());

    PreparedService service;
    service.installing_uid = *installing_uid;
    service.context.mihomo_path = paths.mihomo;
    service.context.run_dir = paths.run_dir;
    service.context.run_directory = *run_directory;
    service.context.verification_window = std::chrono::seconds(20);
    service.context.operations = std::move(operations);

    // A core that outlived an earlier run goes first: it would hold the TUN and its
    // listeners, and the DNS repair below must not race it.
    if (auto stopped = stop_leftover_core(service.context.run_directory, paths.mihomo); !stopped) {
        return common::fail(stopped.error());
    }

    // Repair whatever an earlier run that ended abruptly left in the system DNS.
    auto restored = service.context.operations.restore_dns(service.context.run_directory);
    if (!restored) return common::fail(restored.error());
    if (!restored->flushed) {
        if (auto flushed = service.context.operations.flush_dns_cache(); !flushed) {
            return common::fail(flushed.error());
        }
    }

    if (auto cleaned = remove_stale_files(service.context.run_directory,
                                          {kSessionConfigName, kControllerSocketName, kSessionLogName, kSessionConfigDraftName},
                                          paths.control_socket);
        !cleaned) {
        return common::fail(cleaned.error());
    }

    auto listener = bind_control_socket(paths.control_socket, *installing_uid);
    if (!listener) return common::fail(listener.error());
    service.listener = std::move(*listener);
    service.slot = std::make_shared<SessionSlot>();
    return service;
}

namespace {

// A descriptor held back for the moment the process runs out: giving it up lets the loop
// accept the pending peer and close it, instead of the peer waiting in the backlog while
// accept fails again at once.
common::UniqueFd open_reserve_descriptor() {
    return common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void shed_pending_connection(int listener, common::UniqueFd& reserve) {
    reserve.reset();
    (void)common::accept_unix(listener);  // closed at once: this peer only gives way
    reserve = open_reserve_descriptor();
}

// Serves one admitted connection on a worker, or closes it when no worker can be had.
// Either way the connection count is given back once the connection is closed.
bool serve_on_own_thread(common::UniqueFd connection, PreparedService& service) {
    if (!service.workers) service.workers = std::make_shared<ConnectionWorkers>(service.connections->limit());
    const bool handed = service.workers->run(
        [connection = std::move(connection), uid = service.installing_uid, context = service.context,
         slot = service.slot, count = service.connections]() mutable {
            (void)handle_connection(std::move(connection), uid, std::move(context), std::move(slot));
            count->release();
        });
    // Not handed over: the job, and with it the connection, is gone; the service goes on.
    if (!handed) service.connections->release();
    return handed;
}

// How often an ending service looks at the slot.
constexpr auto kEndPollInterval = std::chrono::milliseconds(20);

// Asks a running session's lifeline to stop it (as a client stop would: core ended, DNS
// restored, cache flushed), and waits at most end_wait for the slot to empty. The slot is only
// ever tried, never waited on: a stop whose restore hangs on the platform holds it, and the
// service must end by its bound all the same. What such a stop leaves is repaired at the next
// start-up, as after an abrupt end.
void stop_running_session(PreparedService& service) {
    service.slot->closing.store(true);
    const auto deadline = common::deadline_after(service.end_wait);
    for (;;) {
        {
            std::unique_lock lock(service.slot->mutex, std::try_to_lock);
            if (lock.owns_lock() && !service.slot->session) return;
        }
        if (common::has_passed(deadline)) return;
        common::sleep_until_sooner(kEndPollInterval, deadline);
    }
}

enum class Wake {
    Pending,   // a connection may be waiting (or there is no termination descriptor to watch)
    HungUp,    // the listener reports a hang-up or an error: it has nothing more to give
    AskedToEnd,
};

// Waits until a connection is pending or the service is asked to end, which wins when both
// are there. Without a termination descriptor the accept itself does the waiting.
Wake wait_for_connection(const PreparedService& service) {
    if (service.termination < 0) return Wake::Pending;
    pollfd watched[2] = {{service.listener.get(), POLLIN, 0}, {service.termination, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready > 0) {
            if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) return Wake::AskedToEnd;
            if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wake::HungUp;
            return Wake::Pending;
        }
        // Anything else wrong is the accept's to report.
        if (ready < 0 && errno != EINTR) return Wake::Pending;
    }
}

// A polled listener must not block: a peer that gives up between the poll and the accept
// leaves nothing to accept, and the loop would sit in accept instead of seeing the end.
void keep_listener_from_blocking(const PreparedService& service) {
    if (service.termination < 0) return;
    const int flags = ::fcntl(service.listener.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(service.listener.get(), F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

common::Result<void> accept_connections(PreparedService& service) {
    if (!service.connections) service.connections = std::make_shared<ConnectionCount>(kMaxConnections);
    common::UniqueFd reserve = open_reserve_descriptor();
    keep_listener_from_blocking(service);
    for (;;) {
        const Wake wake = wait_for_connection(service);
        if (wake == Wake::AskedToEnd) {
            stop_running_session(service);
            return {};
        }
        auto accepted = common::accept_unix(service.listener.get());
        if (!accepted) {
            int error_number = accepted.error();
            // A non-blocking accept on a hung-up listener only ever says "try again", which
            // would spin; a blocking one reports what it is, EINVAL.
            if (wake == Wake::HungUp && classify_accept_failure(error_number) == AcceptFailure::Retry) {
                error_number = EINVAL;
            }
            switch (classify_accept_failure(error_number)) {
                case AcceptFailure::Retry:
                    continue;
                case AcceptFailure::Exhausted:
                    if (!reserve) reserve = open_reserve_descriptor();
                    if (reserve) shed_pending_connection(service.listener.get(), reserve);
                    std::this_thread::sleep_for(kAcceptPause);
                    continue;
                case AcceptFailure::Pause:
                    std::this_thread::sleep_for(kAcceptPause);
                    continue;
                case AcceptFailure::Fatal:
                    stop_running_session(service);
                    return common::fail(common::os_failure("accept TUN service connection", error_number));
            }
        }
        common::UniqueFd connection = std::move(*accepted);
        // Over the bound the connection closes here, unanswered and at no cost.
        if (!service.connections->admit()) continue;
        if (!serve_on_own_thread(std::move(connection), service)) {
            std::this_thread::sleep_for(kAcceptPause);
        }
    }
}

common::Result<void> run_service(std::span<const std::string> arguments) {
    // First, while this is the only thread: every thread started later inherits the blocked
    // signal. A SIGTERM during start-up waits, pending, until the loop can act on it.
    auto termination = TerminationWatch::start();
    if (!termination) return common::fail(termination.error());
    auto service = prepare_service(ServicePaths::installed(), arguments, production_operations());
    if (!service) return common::fail(service.error());
    service->termination = (*termination)->readable();
    return accept_connections(*service);
}

}  // namespace tun_service
