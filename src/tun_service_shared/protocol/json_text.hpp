// JSON string escaping for the reply encoder: the quotation mark and backslash escaped,
// \b \f \n \r \t for those control characters, other bytes below 0x20 as \u00xx in lower
// case, and every other character, non-ASCII included, copied unchanged as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tun_service_shared {

// Appends `text` as a quoted JSON string. False (and `out` unchanged) when the text is not
// valid UTF-8, which no JSON document may carry.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace tun_service_shared
