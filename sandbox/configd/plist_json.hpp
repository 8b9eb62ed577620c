// Property lists written as JSON, for people and scripts seeding the simulated configuration
// daemon: objects are dictionaries, arrays arrays, strings strings, true/false booleans,
// integers integers and other numbers reals. JSON null has no property-list form and is
// refused. Going back, data becomes {"$data": "<hex>"} and a date its seconds as a real.
#pragma once

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_dns/platform/plist.hpp"

namespace sandbox {

common::Result<tun_dns::Owned> plist_from_json(const nlohmann::json& value);
nlohmann::json json_from_plist(tun_dns::PlistRef value);

}  // namespace sandbox
