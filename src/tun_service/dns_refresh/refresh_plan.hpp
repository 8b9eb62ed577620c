// plan_refresh: what a freshly computed DNS context means for a running fake-ip session, as a
// pure decision over data (no store, no files, no core).
//
// The recomputed context is the one start would build now: the system's context with the
// start request's Tailscale description merged in. The plan is
//   Nothing - resolvers and search domains are as the session runs them (a change of an
//             address entity, or of the service's own entity, leaves them so);
//   Keep    - the state is one start would refuse (the context's or the merge's refusal, or
//             the split-DNS policy's): the running policy stays, the refusal is kept as the
//             reason, and the next change tries again;
//   Reload  - the new session configuration (the prepared configuration with the new policy,
//             written as start writes it) and the new context; `search_domains_changed` says
//             the temporary default DNS entity must follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"

namespace tun_service {

struct RefreshPlan {
    enum class Kind { Nothing, Keep, Reload };
    Kind kind = Kind::Nothing;
    std::string refusal;
    tun_dns::DnsContext context;
    std::string config_text;
    bool search_domains_changed = false;
};

RefreshPlan plan_refresh(const tun_dns::DnsContext& running, common::Result<tun_dns::DnsContext> recomputed,
                         std::string_view prepared_config);

// The session configuration start launches a fake-ip session with: the prepared configuration
// (as prepare_configs returned it) with the split-DNS policy for `dns` and the local DNS
// listener and log level the start-up watch depends on.
common::Result<std::string> session_config_text(std::string_view prepared_config, const tun_dns::DnsContext& dns);

// False when every key is the service's own temporary entity: such a change never concerns
// the context, and reacting to it would loop on our own publication.
bool concerns_context(const std::vector<std::string>& changed_keys);

}  // namespace tun_service
