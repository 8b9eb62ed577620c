#include "tun_service/connection/handle_connection.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "common/deadline.hpp"
#include "tun_service/connection/free_memory.hpp"
#include "tun_service/connection/peer_credentials.hpp"
#include "tun_service/connection/request_handlers.hpp"

namespace tun_service {

namespace {

constexpr auto kConnectionTimeout = std::chrono::seconds(8);

// Room for two requests of the largest size at once and many ordinary ones; beyond it a
// connection is closed rather than let local clients pin the daemon's memory.
constexpr std::size_t kFrameBytesInFlight = 32 * 1024 * 1024;

tun_service_shared::FrameBudget& frame_budget() {
    static tun_service_shared::FrameBudget budget{.limit = kFrameBytesInFlight};
    return budget;
}

}  // namespace

common::Result<void> handle_connection(common::UniqueFd connection, uid_t installing_uid,
                                       ServiceContext context, SharedSessionSlot slot) {
    const int fd = connection.get();
    auto peer = peer_uid(fd);
    if (!peer || *peer != installing_uid) {
        return common::fail("TUN service peer is not the installing user");
    }
    // The deadline bounds reading the whole request, so a client that trickles bytes cannot
    // hold its connection longer than a silent one; every reply bounds its own writes
    // (kReplyStallLimit). Neither needs a socket time-out, which saves two calls per
    // connection.
    const auto request_deadline = common::deadline_after(kConnectionTimeout);

    auto request = tun_service_shared::read_request_until(fd, request_deadline, &frame_budget());
    if (!request) return common::fail(request.error());

    if (auto* start = std::get_if<tun_service_shared::StartRequest>(&*request)) {
        // A refused start frees its text and what the intake built from it on return; a
        // started session releases them before its lifeline.
        const bool large = start->config.size() >= kReleaseAfterRequestSize;
        auto handled = handle_start(fd, std::move(*start), context, slot);
        if (large) release_free_memory();
        return handled;
    }

    return std::visit(
        [&](const auto& decoded) -> common::Result<void> {
            using Kind = std::decay_t<decltype(decoded)>;
            if constexpr (std::is_same_v<Kind, tun_service_shared::StatusRequest>) {
                return handle_status(fd, slot);
            } else if constexpr (std::is_same_v<Kind, tun_service_shared::StartRequest>) {
                return common::Result<void>();  // served above
            } else if constexpr (std::is_same_v<Kind, tun_service_shared::ControllerRequest>) {
                return handle_controller(fd, decoded, context, slot);
            } else {
                return handle_verify(fd, decoded, context, slot);
            }
        },
        *request);
}

}  // namespace tun_service
