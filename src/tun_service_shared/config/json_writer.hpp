// Compact JSON text of a configuration value, written the way nlohmann::json's dump() writes
// it (the same escapes, numbers and member order) but in one pass into a buffer sized up
// front, since the intake writes up to several MiB per call.
//
// Strings must be valid UTF-8; the error for one that is not is the library's own message
// for it. Floats are formatted by the library itself, so they round-trip the same way.
#pragma once

#include <cstddef>
#include <string>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size = 0);

// The same text, freeing the tree as it is written: afterwards `value` is an empty tree
// (whatever the outcome). For callers that are done with the value.
common::Result<std::string> write_compact_json_releasing(ConfigValue& value,
                                                         std::size_t expected_size = 0);

// Frees a value tree from the leaves up. nlohmann::json tears down a non-empty container
// through a heap-allocated work list; emptying containers bottom-up first avoids that.
// Recursive: only for trees of bounded depth, such as those the YAML loader builds.
void release_tree(ConfigValue& value);

}  // namespace tun_service_shared
