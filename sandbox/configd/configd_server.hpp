// The simulated configuration daemon: one InMemoryConfigState served over the configd wire
// protocol (tun_dns/platform/configd_protocol.hpp) to any number of socket clients.
//
// Every accepted connection runs on its own thread as one ConfigdSession
// (configd/configd_session.hpp), which holds the request handling: what a connection may do and
// what it owns. This file only accepts, learns whether the peer runs as root (SO_PEERCRED), and
// moves frames; a frame that cannot be read ends the connection, and the session's temporary
// values and preferences lock go with it.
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
