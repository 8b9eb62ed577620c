// The hand-over of a parsed configuration from the process that parsed the YAML text to the
// one that checks it: the value written as compact JSON text (write_compact_json), then read
// back here with the strict JSON reader into the arena in scope on this thread.
//
// The reader trusts the text no more than a client's: one strict JSON document with no key
// repeated anywhere, nested no deeper than kMaxJsonDepth (which is kMaxYamlDepth), or the
// loader's refusal, kInvalidYamlMessage. A value written by write_compact_json reads back
// equal to itself.
#pragma once

#include <string_view>

#include "common/client_error.hpp"
#include "common/strict_json_dom.hpp"
#include "tun_service_shared/config/config_value.hpp"

namespace tun_service_shared {

common::Result<ConfigValue> read_parsed_config(std::string_view answer);

// The same, read while the answer is still arriving (see TextPieces in strict_json_dom.hpp).
common::Result<ConfigValue> read_parsed_config(common::TextPieces& answer);

}  // namespace tun_service_shared
