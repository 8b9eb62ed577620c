#include <cerrno>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_dns/merge_tailscale.hpp"
#include "tun_dns/route_interface.hpp"
#include "tun_dns_policy/dns_policy.hpp"
#include "tun_service/dns_refresh/dns_refresh.hpp"
#include "tun_service/connection/lifeline.hpp"
#include "tun_service/intake/parse_in_child.hpp"
#include "tun_service/intake/start_reply_fit.hpp"
#include "tun_service/connection/request_handlers.hpp"
#include "tun_service/connection/free_memory.hpp"
#include "tun_service/session/effective_config.hpp"
#include "tun_service/session/launch_session.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_tailscale/tailscale_validation.hpp"

namespace tun_service {

namespace {

constexpr const char* kFakeIpListen = "127.0.0.1:53";
constexpr const char* kFakeIpLogLevel = "info";

bool is_fake_ip(const nlohmann::json& config) {
    const nlohmann::json::json_pointer mode("/dns/enhanced-mode");
    try {
        return config.contains(mode) && config.at(mode) == "fake-ip";
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Captures the system DNS, adds the tailnet and writes the split-DNS policy into `config`;
// the local DNS listener and the log level are pinned because the start-up watch reads the
// listener lines from the log.
common::Result<tun_dns::DnsContext> prepare_fake_ip(nlohmann::json& config,
                                                    const std::optional<tun_tailscale::TailscaleDns>& tailscale,
                                                    const ServiceContext& context) {
    auto dns = context.operations.dns_context();
    if (!dns) return common::fail(dns.error());
    if (tailscale) {
        if (auto merged = tun_dns::merge_tailscale_with(*dns, *tailscale, tun_dns::route_interface); !merged) {
            return common::fail(merged.error());
        }
    }
    if (auto applied = tun_dns_policy::apply(config, dns->resolvers, dns->search_domains); !applied) {
        return common::fail(applied.error());
    }
    config["dns"]["listen"] = kFakeIpListen;
    config["log-level"] = kFakeIpLogLevel;
    return std::move(*dns);
}

// Steps from the active-session check to the launch; the caller holds the slot lock.
common::Result<SessionChild> launch_prepared(const std::string& prepared,
                                             const tun_service_shared::StartRequest& request,
                                             const ServiceContext& context,
                                             const std::unique_lock<std::mutex>& lock,
                                             const SharedSessionSlot& slot) {
    if (slot->session) return common::fail("another TUN session is active");
    // Checked under the lock the ending also takes: a start that comes in while the service
    // is ending would otherwise launch a core nobody is left to stop.
    if (slot->closing.load()) return common::fail(std::string(kServiceEndingMessage));
    if (auto restored = context.operations.restore_dns(context.run_directory); !restored) {
        return common::fail(restored.error());
    }

    auto config = nlohmann::json::parse(prepared, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded()) return common::fail("invalid prepared TUN config");

    std::optional<tun_dns::DnsContext> dns;
    if (is_fake_ip(config)) {
        auto captured = prepare_fake_ip(config, request.tailscale, context);
        if (!captured) return common::fail(captured.error());
        dns = std::move(*captured);
    }

    // Written as the intake writes, so the characters a YAML reader refuses or folds raw
    // reach the proxy core escaped.
    auto final_text = tun_service_shared::write_compact_json(config, prepared.size() + 4096);
    if (!final_text) return common::fail("无法生成 TUN DNS 配置");
    if (!start_reply_fits(*final_text)) return common::fail(std::string(kReplyTooLargeMessage));

    auto launched = launch_session(std::move(dns), context, *final_text, lock, slot);
    if (!launched) remove_launch_files(context.run_directory);
    return launched;
}

}  // namespace

common::Result<void> handle_start(int connection, tun_service_shared::StartRequest request,
                                  const ServiceContext& context, const SharedSessionSlot& slot) {
    const auto refuse = [connection](const common::ClientError& error) {
        return tun_service_shared::write_reply(connection,
                                               tun_service_shared::failure_reply(error.message));
    };

    if (request.tailscale) {
        if (auto valid = tun_tailscale::validate_tailscale(*request.tailscale); !valid) {
            return refuse(valid.error());
        }
    }
    // The YAML text is parsed in a confined child; every check runs here on what it answers.
    const ParseChild parser{context.parse_program};
    auto prepared = tun_service_shared::prepare_configs_with(
        request.config, run_dir_path(context.run_dir, kControllerSocketName),
        [&parser](std::string_view text) { return parse_in_child(text, parser); });
    if (!prepared) return refuse(prepared.error());
    // The text is not needed past the intake; a launch holds several copies of the prepared
    // configuration, so the request's own goes first.
    const bool large = request.config.size() >= kReleaseAfterRequestSize;
    std::string().swap(request.config);

    std::optional<SessionChild> session;
    {
        std::unique_lock lock(slot->mutex);
        auto launched = launch_prepared(*prepared, request, context, lock, slot);
        if (!launched) {
            lock.unlock();
            return refuse(launched.error());
        }
        session.emplace(std::move(*launched));
        keep_refresh_basis(*slot, std::move(*prepared), std::move(request.tailscale));
    }

    // From here on every way out drops the SessionChild, which stops the session; the client
    // is told why before the connection ends.
    auto effective = read_effective_config(context.run_directory);
    if (!effective) {
        (void)refuse(effective.error());
        return common::fail(effective.error());
    }
    if (!start_reply_fits(*effective)) {
        (void)refuse(common::ClientError{std::string(kReplyTooLargeMessage)});
        return common::fail(std::string(kReplyTooLargeMessage));
    }
    if (auto written = tun_service_shared::write_reply(
            connection, tun_service_shared::success_reply(static_cast<std::uint32_t>(session->child.pid()),
                                                       std::move(*effective)));
        !written) {
        return written;
    }
    // The lifeline can last for hours: the request's text and the prepared configuration
    // are not needed any more.
    std::string().swap(*prepared);
    if (large) release_free_memory();
    return run_lifeline(connection, *session);
}

}  // namespace tun_service
