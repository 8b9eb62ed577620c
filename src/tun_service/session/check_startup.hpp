// check_startup: the start-up watch run on every relayed controller answer.
//
// For "/configs" it turns a failed TUN start (controller answer plus the tail of
// "mihomo.log") into the user's message, and once the core reports TUN enabled with
// automatic routes it takes over the system DNS (fake-ip sessions only, after the log shows
// the DNS listener up for UDP and TCP: restore_dns, then apply) and flushes the DNS cache,
// moving the session's dns_applied and ready flags forward; each flag is set only after its
// own step succeeded, so a later query repeats only what is missing. The SessionSlot lock is
// taken only for that takeover. Other paths and relay failures pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"

namespace tun_service {

common::Result<std::string> check_startup(common::Result<std::string> relayed, std::string_view path,
                                          const ServiceContext& context, std::uint32_t pid,
                                          const SharedSessionSlot& slot);

}  // namespace tun_service
