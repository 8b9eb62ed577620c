#include "tun_service/session/launch_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/session/core_record.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/stop_session.hpp"

namespace tun_service {

namespace {

// Exclusive creation: a file left behind is never reused or followed through a link.
common::Result<common::UniqueFd> create_private_file(const RunDirectory& run_directory,
                                                     std::string_view name, std::string_view label) {
    auto file = run_directory.create_private(name);
    if (!file) return common::fail(common::last_os_failure(label));
    return file;
}

}  // namespace

common::Result<SessionChild> launch_session(std::optional<tun_dns::DnsContext> dns,
                                            const ServiceContext& context,
                                            std::string_view config_text,
                                            const std::unique_lock<std::mutex>& slot_lock,
                                            const SharedSessionSlot& slot) {
    if (!slot || !slot_lock.owns_lock() || slot_lock.mutex() != &slot->mutex) {
        return common::fail("start installed mihomo: the TUN session slot is not locked");
    }
    if (slot->session) return common::fail("another TUN session is active");

    const std::string config_path = run_dir_path(context.run_dir, kSessionConfigName);
    auto config_file = create_private_file(context.run_directory, kSessionConfigName, "create private TUN config");
    if (!config_file) return common::fail(config_file.error());
    if (auto written = common::write_all(config_file->get(), config_text); !written) {
        return common::fail(common::labelled("write private TUN config", written.error()));
    }

    auto log_file =
        create_private_file(context.run_directory, kSessionLogName, "create private TUN log");
    if (!log_file) return common::fail(log_file.error());

    // The core writes into a pipe, and the pump bounds what reaches the file. The child gets
    // its own copy of the write end for standard output; spawn duplicates both onto 1 and 2.
    auto pump = LogPump::start(std::move(*log_file));
    if (!pump) return common::fail(common::labelled("capture TUN stdout", pump.error()));
    common::UniqueFd log_for_stdout(::fcntl(pump->write_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!log_for_stdout) return common::fail(common::last_os_failure("capture TUN stdout"));

    common::SpawnRequest request;
    request.program = context.mihomo_path;
    request.arguments = {"-d", context.run_dir, "-f", config_path};
    request.environment = {{"PATH", std::string(kSessionPath)}, {"HOME", context.run_dir}};
    request.working_directory = context.run_dir;
    request.standard_input = common::StandardStream::null_device();
    request.standard_output = common::StandardStream::descriptor(log_for_stdout.get());
    request.standard_error = common::StandardStream::descriptor(pump->write_end.get());
    // A group of its own: the stop ends whatever the core starts along with it.
    request.own_process_group = true;

    auto process = common::spawn(request);
    if (!process) return common::fail(common::os_failure("start installed mihomo", process.error()));

    // Should the service die without a stop, the guard ends the core's group at once, and the
    // record lets the next start-up find whatever is left. A core that cannot be recorded is
    // not run: dropping the guard and then the process ends its group.
    CoreGuard guard;
    if (process->leads_group()) guard = CoreGuard::start(process->pid(), kCoreGuardGrace);
    if (auto recorded = write_core_record(context.run_directory, process->pid()); !recorded) {
        return common::fail(recorded.error());
    }

    ActiveSession session;
    session.dns = std::move(dns);
    session.pid = static_cast<std::uint32_t>(process->pid());
    slot->session = std::move(session);

    // The configuration descriptor and the service's write ends close here; the child keeps
    // its own copies.
    SessionChild child(context, std::move(*process), common::now(), slot);
    child.log_pump = std::move(pump->pump);
    child.core_guard = std::move(guard);
    return child;
}

}  // namespace tun_service
