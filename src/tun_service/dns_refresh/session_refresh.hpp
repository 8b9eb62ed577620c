// SessionRefresh: what keeps a fake-ip session's split DNS
// following the network. Plain data and a thread handle; dns_refresh.hpp holds what runs.
//
// start keeps the basis (the prepared configuration before the split-DNS policy, and the
// start request's Tailscale description); readiness starts the watch; the stop's first step
// marks the refresh ended, after which nothing starts, reloads or publishes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/client_error.hpp"
#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_tailscale/tailscale_dns.hpp"

namespace tun_service {

// What one refresh pass did, for observers (tests and benchmarks); the service has none.
struct RefreshReport {
    enum class Outcome { Nothing, Kept, Reloaded, ReloadFailed, Abandoned };
    Outcome outcome = Outcome::Nothing;
    // The refusal (Kept) or the failure (ReloadFailed, or a failed replacement of the entity).
    std::string detail;
    bool entity_replaced = false;
};

// What a refresh reaches beyond the ServiceContext's operation table.
struct RefreshPlatform {
    // Opens the watching store connection.
    tun_dns::WatchingStoreConnector watch;
    // The current filtered snapshot's fingerprint (as DnsContext::snapshot holds it); when it
    // equals the running one nothing has changed, and the recompute with its egress lookups is
    // skipped. May be empty: every pass then recomputes.
    std::function<common::Result<std::string>()> snapshot;
    // The egress lookup of the Tailscale merge.
    std::function<common::Result<std::string>(const std::string&)> lookup;
    // Replaces the published temporary default DNS entity in place.
    std::function<common::Result<void>(const std::vector<std::string>& search_domains)> replace_temporary_dns;
    std::function<void(const RefreshReport&)> report;
};

struct RefreshBasis {
    std::string prepared_config;
    std::optional<tun_tailscale::TailscaleDns> tailscale;
    RefreshPlatform platform;
};

struct RefreshWorker;

// The running watch: the worker's state and its one thread. Movable, not copyable.
// end() stops and joins it; it must be called without the SessionSlot lock, since the worker
// takes that lock. A handle destroyed without end() asks the worker to stop and lets the
// thread finish on its own.
class RefreshHandle {
public:
    RefreshHandle() = default;
    RefreshHandle(std::shared_ptr<RefreshWorker> worker, std::thread thread);
    RefreshHandle(RefreshHandle&& other) noexcept;
    RefreshHandle& operator=(RefreshHandle&& other) noexcept;
    RefreshHandle(const RefreshHandle&) = delete;
    RefreshHandle& operator=(const RefreshHandle&) = delete;
    ~RefreshHandle();

    bool running() const { return worker_ != nullptr; }
    // Nothing is reloaded or published once this has returned; call it holding the slot lock.
    void request_stop();
    void end();

private:
    std::shared_ptr<RefreshWorker> worker_;
    std::thread thread_;
};

// Lives in the SessionSlot beside the ActiveSession it serves (the one with `pid`).
struct SessionRefresh {
    std::uint32_t pid = 0;
    std::shared_ptr<const RefreshBasis> basis;
    RefreshHandle watch;
    bool ended = false;
};

}  // namespace tun_service
