// Compact JSON text of a configuration value, written the way nlohmann::json's dump() writes
// it (the same escapes, numbers and member order) but in one pass into a buffer sized up
// front, since the intake writes up to several MiB per call.
//
// Strings must be valid UTF-8; the error for one that is not is the library's own message
// for it. Floats are formatted by the library itself, so they round-trip the same way.
// The intake's own value and nlohmann::json are written alike.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size = 0);
common::Result<std::string> write_compact_json(const nlohmann::json& value,
                                               std::size_t expected_size = 0);

}  // namespace tun_service_shared
