// The sandbox's background processes: the captured /dev/log, the stand-in mDNSResponder, the
// simulated configuration daemon and the loopback HTTPS server. Each is started as a child of
// the namespace's PID 1, its pid written to "<kPidDir>/<name>.pid", and awaited until it
// serves. They end with the namespace.
#pragma once

#include "common/client_error.hpp"
#include "runner/sandbox_options.hpp"

namespace sandbox {

common::Result<void> start_helpers(const HelperPrograms& helpers);

// Brings the loopback interface of the (otherwise empty) network namespace up.
common::Result<void> bring_loopback_up();

}  // namespace sandbox
