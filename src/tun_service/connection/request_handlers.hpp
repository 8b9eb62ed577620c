// One handler per request kind, called by handle_connection after admission with the
// connection (time-outs already set), the thread's own ServiceContext copy and the shared
// SessionSlot. Each writes the replies the request gets; the returned error is the internal
// result of the connection and is never shown to the client.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace tun_service {

// The refusal of a start that arrives while the service is ending (SIGTERM, broken listener).
inline constexpr std::string_view kServiceEndingMessage = "TUN service is ending";

common::Result<void> handle_status(int connection, const SharedSessionSlot& slot);

// A successful start keeps the connection as the session's lifeline until the session ends.
common::Result<void> handle_start(int connection, tun_service_shared::StartRequest request,
                                  const ServiceContext& context, const SharedSessionSlot& slot);

common::Result<void> handle_controller(int connection,
                                       const tun_service_shared::ControllerRequest& request,
                                       const ServiceContext& context,
                                       const SharedSessionSlot& slot);

common::Result<void> handle_verify(int connection, const tun_service_shared::VerifyRequest& request,
                                   const ServiceContext& context, const SharedSessionSlot& slot);

}  // namespace tun_service
