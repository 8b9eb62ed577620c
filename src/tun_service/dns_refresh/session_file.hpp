// replace_session_config: puts a new "session.json" in place through the held run directory,
// for the running core to load. The text goes into a private file of its own first (created
// exclusively, mode 0600, no link followed) and is renamed over "session.json" inside the
// directory, so the core never reads half a file and the path never goes missing. On failure
// the old file stays and the temporary one is removed.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/run_directory.hpp"

namespace tun_service {

common::Result<void> replace_session_config(const RunDirectory& run_directory, std::string_view text);

}  // namespace tun_service
