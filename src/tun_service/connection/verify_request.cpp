#include <mutex>

#include "tun_service/connection/request_handlers.hpp"

namespace tun_service {

common::Result<void> handle_verify(int connection, const tun_service_shared::VerifyRequest& request,
                                   const ServiceContext& context, const SharedSessionSlot& slot) {
    tun_service_shared::Reply reply;
    {
        // Held for the whole verification so a concurrent start, stop or takeover never
        // changes the session being verified.
        std::lock_guard lock(slot->mutex);
        auto& session = slot->session;
        if (!session || session->pid != request.pid) {
            reply = tun_service_shared::failure_reply("TUN session is no longer active");
        } else if (!session->ready) {
            reply = tun_service_shared::failure_reply("全局 DNS 尚未就绪");
        } else if (session->verified) {
            reply = tun_service_shared::success_reply(session->pid);
        } else if (auto verified = context.operations.verify_connectivity(); !verified) {
            reply = tun_service_shared::failure_reply(verified.error().message);
        } else {
            session->verified = true;
            reply = tun_service_shared::success_reply(session->pid);
        }
    }
    return tun_service_shared::write_reply(connection, reply);
}

}  // namespace tun_service
