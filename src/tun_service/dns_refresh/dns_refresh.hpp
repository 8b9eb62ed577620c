// The DNS refresh of a running fake-ip session: from readiness until the stop begins, the
// service watches the dynamic-store keys the DNS context is built from and, when they change,
// brings the session's split DNS up to date.
//
// One worker thread per session sleeps until the watch reports a change (nothing polls: a
// quiet network costs no CPU), waits out the debounce (change_debounce.hpp), then runs one
// pass: under the SessionSlot lock, as the DNS takeover holds it, it recomputes the context
// (the operation table's dns_context, then the Tailscale merge with the start request's
// description), plans (refresh_plan.hpp), and for a reload writes the new "session.json"
// through the run directory (a store whose filtered snapshot is still the running one is
// left at that, without the recompute's egress lookups); without the lock it asks the core to reload it (core_reload.hpp);
// under the lock again it replaces the temporary default DNS entity when the search domains
// changed and records the new context in the session. A refusal, a failed write or reload, or
// a failed replacement keeps the session as it runs, and the next change tries again.
//
// The stop wins: end_dns_refresh, the stop's first step, marks the refresh ended under the
// lock (nothing reloads or publishes after that), cancels a reload waiting for the core and
// joins the worker before the stop goes on, so the stop finds the files and the store as a
// stop without a refresh would.
#pragma once

#include <optional>
#include <string>

#include "tun_service/dns_refresh/session_refresh.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"

namespace tun_service {

// The store patterns watched: the context's own, so the service's temporary entity matches
// too and is filtered out when reported alone.
inline constexpr const char* kWatchedPattern = "State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)";

// The machine's own: the system store, route_interface and the process-wide publication.
RefreshPlatform production_refresh_platform();

// Keeps what the refresh needs from the start of the slot's session (a fake-ip one: with a
// DNS context); for any other it clears what an earlier session left. The caller holds the
// slot lock.
void keep_refresh_basis(SessionSlot& slot, std::string prepared_config,
                        std::optional<tun_tailscale::TailscaleDns> tailscale);

// Starts the watch of the slot's session once it is ready and has a basis, once; does nothing
// otherwise. The caller holds the slot lock.
void begin_dns_refresh(const ServiceContext& context, const SharedSessionSlot& slot);

// Ends the refresh of the slot's session for good, waiting for a pass under way. Takes the
// slot lock itself; the caller must not hold it.
void end_dns_refresh(SessionSlot& slot);

// One refresh pass for the session with `pid`, as the worker runs it after a debounce
// (`cancel_fd` cuts short a reload's wait when it becomes readable; -1 for none).
RefreshReport refresh_session_dns(const ServiceContext& context, const SharedSessionSlot& slot, std::uint32_t pid,
                                  const RefreshBasis& basis, int cancel_fd = -1);

}  // namespace tun_service
