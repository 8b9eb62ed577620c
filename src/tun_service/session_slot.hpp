// SessionSlot: the one process-wide place where the running session is recorded, a mutex
// around an optional ActiveSession. Empty means no session runs. Everything that reads or
// changes the session holds the mutex; it is never held while waiting for a client, a
// controller relay or the proxy core to exit. Lock order: SessionSlot first, then the DNS
// publication slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tun_dns/dns_context.hpp"
#include "tun_service/dns_refresh/session_refresh.hpp"

namespace tun_service {

// The running session as every request sees it. The flags only move from false to true;
// the record leaves the slot only through stop_session.
struct ActiveSession {
    std::optional<tun_dns::DnsContext> dns;  // captured at start in fake-ip mode
    std::uint32_t pid = 0;                   // the proxy core; clients name the session by it
    bool dns_applied = false;                // the DNS takeover step has run
    bool ready = false;                      // takeover complete and cache flushed
    bool verified = false;                   // verify_connectivity has succeeded
};

struct SessionSlot {
    std::mutex mutex;
    std::optional<ActiveSession> session;
    // The split DNS of the session following the network (fake-ip sessions); set by start.
    SessionRefresh refresh;
    // Set when the service is ending: a lifeline that sees it stops its session.
    std::atomic<bool> closing{false};
};

using SharedSessionSlot = std::shared_ptr<SessionSlot>;

}  // namespace tun_service
