// Members of the configuration value that the split-DNS policy fills: the array or object
// stored under a key of an object, created empty when the key is absent. Callers use them
// only where the member is already known to be of that kind or absent.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tun_dns_policy {

nlohmann::json& array(nlohmann::json& object, std::string_view key);
nlohmann::json& object(nlohmann::json& parent, std::string_view key);

}  // namespace tun_dns_policy
