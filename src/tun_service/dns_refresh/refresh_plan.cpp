#include "tun_service/dns_refresh/refresh_plan.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tun_dns/dns_store.hpp"
#include "tun_dns_policy/dns_policy.hpp"
#include "tun_service_shared/config/json_writer.hpp"

namespace tun_service {

namespace {

constexpr const char* kFakeIpListen = "127.0.0.1:53";
constexpr const char* kFakeIpLogLevel = "info";
// Room for the policy beyond the prepared text, as start reserves it.
constexpr std::size_t kPolicyRoom = 4096;

}  // namespace

common::Result<std::string> session_config_text(std::string_view prepared_config, const tun_dns::DnsContext& dns) {
    auto config = nlohmann::json::parse(prepared_config, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded()) return common::fail("invalid prepared TUN config");
    if (auto applied = tun_dns_policy::apply(config, dns.resolvers, dns.search_domains); !applied) {
        return common::fail(applied.error());
    }
    config["dns"]["listen"] = kFakeIpListen;
    config["log-level"] = kFakeIpLogLevel;
    auto text = tun_service_shared::write_compact_json(config, prepared_config.size() + kPolicyRoom);
    if (!text) return common::fail("无法生成 TUN DNS 配置");
    return text;
}

RefreshPlan plan_refresh(const tun_dns::DnsContext& running, common::Result<tun_dns::DnsContext> recomputed,
                         std::string_view prepared_config) {
    RefreshPlan plan;
    if (!recomputed) {
        plan.kind = RefreshPlan::Kind::Keep;
        plan.refusal = std::move(recomputed.error().message);
        return plan;
    }
    const bool resolvers_changed = recomputed->resolvers != running.resolvers;
    const bool search_changed = recomputed->search_domains != running.search_domains;
    if (!resolvers_changed && !search_changed) return plan;

    auto text = session_config_text(prepared_config, *recomputed);
    if (!text) {
        plan.kind = RefreshPlan::Kind::Keep;
        plan.refusal = std::move(text.error().message);
        return plan;
    }
    plan.kind = RefreshPlan::Kind::Reload;
    plan.config_text = std::move(*text);
    plan.context = std::move(*recomputed);
    plan.search_domains_changed = search_changed;
    return plan;
}

bool concerns_context(const std::vector<std::string>& changed_keys) {
    return std::any_of(changed_keys.begin(), changed_keys.end(),
                       [](const std::string& key) { return key != tun_dns::kTemporaryDnsKey; });
}

}  // namespace tun_service
