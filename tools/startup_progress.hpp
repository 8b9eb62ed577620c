// What one answer to the start-up poll (`controller` "/configs") means for a client waiting for
// its session to become ready. Pure decisions, no I/O.
//
// The service makes the session ready while it relays a "/configs" answer that shows the TUN
// interface up with automatic routes, so such a successful reply means ready. A failed reply
// either says the proxy core is not there yet (keep polling) or ends the start.
#pragma once

#include <string>
#include <vector>

#include "tun_service_shared/protocol/protocol.hpp"

namespace tools {

struct StartupProgress {
    enum class State { Ready, Waiting, Failed };
    State state = State::Waiting;
    std::string detail;  // what the service said, for Waiting and Failed
};

StartupProgress judge_startup_reply(const tun_service_shared::Reply& reply);

// The lines of the effective configuration worth showing after a start: the DNS listener, mode
// and the split-DNS policy the service wrote (nameserver-policy entries and hosts), one per
// line; nothing when the text is not a JSON object.
std::vector<std::string> split_dns_summary(const std::string& effective_config);

}  // namespace tools
