#include "tun_service/dns_refresh/dns_refresh.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/close_on_exec.hpp"
#include "common/deadline.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/merge_tailscale.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/platform/system_backend.hpp"
#include "tun_dns/route_interface.hpp"
#include "tun_dns/temporary_dns.hpp"
#include "tun_service/dns_refresh/change_debounce.hpp"
#include "tun_service/dns_refresh/core_reload.hpp"
#include "tun_service/dns_refresh/refresh_plan.hpp"
#include "tun_service/dns_refresh/session_file.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/relay_controller.hpp"

namespace tun_service {

struct RefreshWorker {
    ServiceContext context;
    SharedSessionSlot slot;
    std::uint32_t pid = 0;
    std::shared_ptr<const RefreshBasis> basis;
    // Written once by request_stop: wakes a reload waiting for the core.
    common::PipeEnds cancel;

    std::mutex mutex;
    std::condition_variable wake;
    ChangeDebounce debounce;
    bool stop = false;

    void request_stop() {
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            stop = true;
        }
        wake.notify_all();
        const char byte = 1;
        (void)!::write(cancel.write_end.get(), &byte, 1);
    }

    void on_change(const std::vector<std::string>& keys) {
        if (!concerns_context(keys)) return;
        {
            std::lock_guard lock(mutex);
            debounce.changed(common::now());
        }
        wake.notify_all();
    }

    // Sleeps until a debounced change is due (true) or the stop (false).
    bool wait_for_change() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stop) return false;
            const auto due = debounce.due();
            if (!due) {
                wake.wait(lock);
            } else if (common::now() >= *due) {
                debounce.acted(common::now());
                return true;
            } else {
                wake.wait_until(lock, *due);
            }
        }
    }

    void run() {
        auto store = basis->platform.watch
                         ? basis->platform.watch(tun_dns::kClientName,
                                                 [this](const std::vector<std::string>& keys) { on_change(keys); })
                         : nullptr;
        if (!store || !store->set_notification_patterns({kWatchedPattern}) || !store->start_notifications()) {
            // No watch to be had: the session runs on with the picture it started with.
            return;
        }
        // What changed between readiness and the watch is caught up at once.
        report(refresh_session_dns(context, slot, pid, *basis, cancel.read_end.get()));
        while (wait_for_change()) report(refresh_session_dns(context, slot, pid, *basis, cancel.read_end.get()));
        // The connection closes here, before the worker's state can go.
        store.reset();
    }

    void report(const RefreshReport& outcome) const {
        if (basis->platform.report) basis->platform.report(outcome);
    }
};

RefreshHandle::RefreshHandle(std::shared_ptr<RefreshWorker> worker, std::thread thread)
    : worker_(std::move(worker)), thread_(std::move(thread)) {}

RefreshHandle::RefreshHandle(RefreshHandle&& other) noexcept
    : worker_(std::move(other.worker_)), thread_(std::move(other.thread_)) {}

RefreshHandle& RefreshHandle::operator=(RefreshHandle&& other) noexcept {
    if (this != &other) {
        request_stop();
        if (thread_.joinable()) thread_.detach();
        worker_ = std::move(other.worker_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

RefreshHandle::~RefreshHandle() {
    request_stop();
    // The thread holds the worker itself; it finishes on its own.
    if (thread_.joinable()) thread_.detach();
}

void RefreshHandle::request_stop() {
    if (worker_) worker_->request_stop();
}

void RefreshHandle::end() {
    request_stop();
    if (thread_.joinable()) thread_.join();
    worker_.reset();
}

RefreshPlatform production_refresh_platform() {
    RefreshPlatform platform;
    platform.watch = [](std::string_view client_name, tun_dns::StoreChangeCallback on_change) {
        return tun_dns::connect_system_store_watching(client_name, std::move(on_change));
    };
    platform.snapshot = []() -> common::Result<std::string> {
        auto store = tun_dns::open_store();
        if (!store) return common::fail(store.error());
        auto snapshot = tun_dns::copy_snapshot(**store);
        if (!snapshot) return common::fail(snapshot.error());
        return tun_dns::plist_bytes(snapshot->get());
    };
    platform.lookup = [](const std::string& address) { return tun_dns::route_interface(address); };
    platform.replace_temporary_dns = [](const std::vector<std::string>& search_domains) {
        return tun_dns::replace_temporary_dns(tun_dns::publication_slot(), search_domains);
    };
    return platform;
}

void keep_refresh_basis(SessionSlot& slot, std::string prepared_config,
                        std::optional<tun_tailscale::TailscaleDns> tailscale) {
    SessionRefresh refresh;
    if (slot.session && slot.session->dns) {
        refresh.pid = slot.session->pid;
        refresh.basis = std::make_shared<const RefreshBasis>(
            RefreshBasis{std::move(prepared_config), std::move(tailscale), production_refresh_platform()});
    }
    slot.refresh = std::move(refresh);
}

void begin_dns_refresh(const ServiceContext& context, const SharedSessionSlot& slot) {
    auto& refresh = slot->refresh;
    const auto& session = slot->session;
    if (!session || !session->ready || !session->dns || session->pid != refresh.pid || !refresh.basis ||
        refresh.ended || refresh.watch.running()) {
        return;
    }
    auto cancel = common::make_pipe();
    if (!cancel) return;
    auto worker = std::make_shared<RefreshWorker>();
    worker->context = context;
    worker->slot = slot;
    worker->pid = session->pid;
    worker->basis = refresh.basis;
    worker->cancel = std::move(*cancel);
    try {
        std::thread thread([worker] { worker->run(); });
        refresh.watch = RefreshHandle(std::move(worker), std::move(thread));
    } catch (const std::system_error&) {
        // No thread to be had: the session runs on without the refresh.
    }
}

void end_dns_refresh(SessionSlot& slot) {
    RefreshHandle watch;
    {
        std::lock_guard lock(slot.mutex);
        slot.refresh.ended = true;
        slot.refresh.watch.request_stop();
        watch = std::move(slot.refresh.watch);
    }
    watch.end();
}

namespace {

common::Result<tun_dns::DnsContext> recompute_context(const ServiceContext& context, const RefreshBasis& basis) {
    auto dns = context.operations.dns_context();
    if (!dns) return dns;
    if (basis.tailscale) {
        if (auto merged = tun_dns::merge_tailscale_with(*dns, *basis.tailscale, basis.platform.lookup); !merged) {
            return common::fail(merged.error());
        }
    }
    return dns;
}

// Whether the store still holds the picture the session runs with (the own entity aside).
bool unchanged_since(const tun_dns::DnsContext& running, const RefreshBasis& basis) {
    if (!basis.platform.snapshot) return false;
    auto current = basis.platform.snapshot();
    if (!current) return false;
    if (*current == running.snapshot) return true;
    auto now_value = tun_dns::plist_from_bytes(*current);
    auto then_value = tun_dns::plist_from_bytes(running.snapshot);
    return now_value && then_value && tun_dns::plist_equal(now_value->get(), then_value->get());
}

// The session with `pid`, when it is there and its refresh still runs; the caller holds the
// slot lock.
ActiveSession* live_session(SessionSlot& slot, std::uint32_t pid) {
    if (!slot.session || slot.session->pid != pid || slot.refresh.ended || slot.refresh.pid != pid ||
        !slot.session->dns) {
        return nullptr;
    }
    return &*slot.session;
}

}  // namespace

RefreshReport refresh_session_dns(const ServiceContext& context, const SharedSessionSlot& slot, std::uint32_t pid,
                                  const RefreshBasis& basis, int cancel_fd) {
    RefreshReport report;
    RefreshPlan plan;
    {
        std::lock_guard lock(slot->mutex);
        ActiveSession* session = live_session(*slot, pid);
        if (session == nullptr) {
            report.outcome = RefreshReport::Outcome::Abandoned;
            return report;
        }
        if (unchanged_since(*session->dns, basis)) return report;
        plan = plan_refresh(*session->dns, recompute_context(context, basis), basis.prepared_config);
        if (plan.kind == RefreshPlan::Kind::Nothing) return report;
        if (plan.kind == RefreshPlan::Kind::Keep) {
            report.outcome = RefreshReport::Outcome::Kept;
            report.detail = std::move(plan.refusal);
            return report;
        }
        if (auto written = replace_session_config(context.run_directory, plan.config_text); !written) {
            report.outcome = RefreshReport::Outcome::ReloadFailed;
            report.detail = written.error().message;
            return report;
        }
    }

    // The core's answer is waited for without the lock; a stop cancels the wait.
    auto reloaded = reload_core(run_dir_path(context.run_dir, kControllerSocketName),
                                run_dir_path(context.run_dir, kSessionConfigName),
                                common::deadline_after(kControllerTimeout), cancel_fd);
    std::lock_guard lock(slot->mutex);
    ActiveSession* session = live_session(*slot, pid);
    if (session == nullptr) {
        report.outcome = RefreshReport::Outcome::Abandoned;
        return report;
    }
    if (!reloaded) {
        report.outcome = RefreshReport::Outcome::ReloadFailed;
        report.detail = reloaded.error().message;
        return report;
    }
    report.outcome = RefreshReport::Outcome::Reloaded;
    tun_dns::DnsContext& running = *session->dns;
    running.resolvers = std::move(plan.context.resolvers);
    if (plan.search_domains_changed) {
        // The entity keeps its old search domains on failure, and so do the record and its
        // fingerprint, so the next change tries again.
        auto replaced = basis.platform.replace_temporary_dns ? basis.platform.replace_temporary_dns(plan.context.search_domains)
                                                             : common::fail("no temporary DNS to replace");
        if (!replaced) {
            report.detail = replaced.error().message;
            return report;
        }
        running.search_domains = std::move(plan.context.search_domains);
        report.entity_replaced = true;
    }
    running.snapshot = std::move(plan.context.snapshot);
    return report;
}

}  // namespace tun_service
