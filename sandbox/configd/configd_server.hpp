// The simulated configuration daemon: one InMemoryConfigState served over the configd wire
// protocol (tun_dns/platform/configd_protocol.hpp) to any number of socket clients.
//
// Every accepted connection runs on its own thread and gets its own dynamic-store connection
// and preferences session on the shared state, created at its first use and destroyed when the
// socket closes: that is what makes a client's temporary values vanish and its preferences lock
// fall when it goes away, however it goes away.
//
// Reading is open to every local user, as on macOS; everything that changes the state needs a
// peer running as root. The peer is known before the first request, and the patterns of a
// copy_multiple must fit that peer's budget (configd/pattern_budget.hpp) before any is compiled. The "admin." operations stand for an administrator editing the daemon
// directly (seeding services, preference paths, holding the lock) and serve the control command.
#pragma once

#include <memory>
#include <string>

#include "common/client_error.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"

namespace sandbox {

// Binds the socket (its directory made 0755, the socket 0666), then accepts for ever. Returns
// only when binding or accepting fails.
common::Result<void> serve_configd(const std::string& socket_path,
                                   std::shared_ptr<tun_dns::InMemoryConfigState> state);

}  // namespace sandbox
