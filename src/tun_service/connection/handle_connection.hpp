// handle_connection: serves one accepted control connection on a worker of its own. It
// admits only the installing user, reads exactly one request (the whole of it within 8
// seconds, its bytes counted against a budget that all connections share) and dispatches it
// to the request handlers, whose replies wait at most 8 seconds for a client that reads
// nothing (kReplyStallLimit). Failures before a request is decoded
// close the connection without a reply. The connection is closed when the handler returns.
#pragma once

#include <sys/types.h>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"

namespace tun_service {

// The result is only for tests; the connection thread discards it.
common::Result<void> handle_connection(common::UniqueFd connection, uid_t installing_uid,
                                       ServiceContext context, SharedSessionSlot slot);

}  // namespace tun_service
