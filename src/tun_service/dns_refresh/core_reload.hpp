// reload_core: asks the running proxy core to load its configuration file again, the one
// request the service itself sends to the controller: "PUT /configs?force=true" with the body
// {"path": "<config path>"} on the core's controller socket, HTTP/1.0. Any 2xx status within
// the deadline is success; anything else (no socket, a refusal, a stall, another status)
// fails with a message naming it. Becoming readable, `cancel_fd` (when not -1) ends the wait
// at once with "reload cancelled", so a stop never waits for the core's answer. Takes no lock
// and changes no state of the service.
#pragma once

#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "common/deadline.hpp"

namespace tun_service {

// The request's bytes.
std::string reload_request_bytes(std::string_view config_path);

// Whether an answer's status line is a 2xx one.
bool reload_succeeded(std::string_view answer);

common::Result<void> reload_core(const std::string& socket_path, const std::string& config_path,
                                 common::Instant deadline, int cancel_fd = -1);

}  // namespace tun_service
