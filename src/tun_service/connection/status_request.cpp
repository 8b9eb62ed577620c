#include <mutex>

#include "tun_service/connection/request_handlers.hpp"

namespace tun_service {

common::Result<void> handle_status(int connection, const SharedSessionSlot& slot) {
    // The reply is written under the lock so it never describes a session that a concurrent
    // stop has already half taken apart.
    std::lock_guard lock(slot->mutex);
    std::optional<std::uint32_t> pid;
    if (slot->session) pid = slot->session->pid;
    return tun_service_shared::write_reply(connection, tun_service_shared::success_reply(pid));
}

}  // namespace tun_service
