#include <mutex>

#include "tun_service/connection/request_handlers.hpp"
#include "tun_service/session/check_startup.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/relay_controller.hpp"
#include "common/utf8_text.hpp"

namespace tun_service {

namespace {

bool names_running_session(const SharedSessionSlot& slot, std::uint32_t pid) {
    std::lock_guard lock(slot->mutex);
    return slot->session && slot->session->pid == pid;
}

}  // namespace

common::Result<void> handle_controller(int connection,
                                       const tun_service_shared::ControllerRequest& request,
                                       const ServiceContext& context,
                                       const SharedSessionSlot& slot) {
    if (!names_running_session(slot, request.pid)) {
        return tun_service_shared::write_reply(
            connection, tun_service_shared::failure_reply("TUN session is no longer active"));
    }

    // No lock during the relay: a stalled core must not hold up status, verify or a stop.
    auto answer = check_startup(
        relay_controller(run_dir_path(context.run_dir, kControllerSocketName), request.path),
        request.path, context, request.pid, slot);
    if (!answer) {
        return tun_service_shared::write_reply(connection,
                                               tun_service_shared::failure_reply(answer.error().message));
    }
    if (!common::is_valid_utf8(*answer)) return common::fail("invalid controller response");
    return tun_service_shared::write_reply(
        connection, tun_service_shared::success_reply(request.pid, std::move(*answer)));
}

}  // namespace tun_service
