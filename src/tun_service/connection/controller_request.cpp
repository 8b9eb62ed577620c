#include "tun_service/connection/request_handlers.hpp"

namespace tun_service {

// Not served yet: the proxy-core session is still being built.
common::Result<void> handle_controller(int connection, const tun_service_shared::ControllerRequest&,
                                  const ServiceContext&, const SharedSessionSlot&) {
    return tun_service_shared::write_reply(
        connection, tun_service_shared::failure_reply("TUN session is no longer active"));
}

}  // namespace tun_service
