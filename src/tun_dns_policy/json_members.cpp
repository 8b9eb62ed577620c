#include "tun_dns_policy/json_members.hpp"

#include <string>

namespace tun_dns_policy {

namespace {

nlohmann::json& member_or(nlohmann::json& parent, std::string_view key, nlohmann::json empty) {
    auto& members = parent.get_ref<nlohmann::json::object_t&>();
    return members.try_emplace(std::string(key), std::move(empty)).first->second;
}

}  // namespace

nlohmann::json& array(nlohmann::json& object, std::string_view key) {
    return member_or(object, key, nlohmann::json::array());
}

nlohmann::json& object(nlohmann::json& parent, std::string_view key) {
    return member_or(parent, key, nlohmann::json::object());
}

}  // namespace tun_dns_policy
