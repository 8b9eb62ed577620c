#include "tun_service/session/check_startup.hpp"

#include <mutex>

#include "tun_service/dns_refresh/dns_refresh.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/session_log.hpp"
#include "tun_service/session/startup_answer.hpp"
#include "tun_service_shared/config/tun_start_failure.hpp"

namespace tun_service {

namespace {

// The DNS takeover and cache flush; the caller holds the slot lock and has checked the pid.
common::Result<void> advance_session(ActiveSession& session, const ServiceContext& context) {
    if (!session.dns_applied) {
        if (session.dns) {
            auto log_head = read_log_head(context.run_directory, kSessionLogName);
            if (!log_head) {
                return common::fail(common::labelled("读取 DNS 启动状态失败", log_head.error()));
            }
            if (auto problem = dns_listener_problem(*log_head)) return common::fail(*problem);
            if (auto restored = context.operations.restore_dns(context.run_directory); !restored) {
                return common::fail(restored.error());
            }
            if (auto applied = context.operations.apply(context.run_dir, *session.dns); !applied) {
                return applied;
            }
        }
        session.dns_applied = true;
    }
    if (!session.ready) {
        if (auto flushed = context.operations.flush_dns_cache(); !flushed) return flushed;
        session.ready = true;
    }
    return {};
}

}  // namespace

common::Result<std::string> check_startup(common::Result<std::string> relayed, std::string_view path,
                                          const ServiceContext& context, std::uint32_t pid,
                                          const SharedSessionSlot& slot) {
    if (!relayed) return relayed;
    if (path != "/configs") return relayed;
    const std::string& answer = *relayed;

    if (auto tail = read_log_tail(context.run_directory, kSessionLogName)) {
        if (auto message = tun_service_shared::classify_tun_start_failure(answer, *tail)) {
            return common::fail(std::move(*message));
        }
    }

    if (!reports_tun_with_auto_route(answer)) return relayed;

    std::lock_guard lock(slot->mutex);
    if (!slot->session || slot->session->pid != pid) {
        return common::fail("TUN session is no longer active");
    }
    if (auto advanced = advance_session(*slot->session, context); !advanced) {
        return common::fail(advanced.error());
    }
    begin_dns_refresh(context, slot);
    return relayed;
}

}  // namespace tun_service
