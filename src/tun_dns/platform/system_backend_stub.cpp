// No configuration daemon to talk to: every connection attempt fails.
#include "tun_dns/platform/system_backend.hpp"

namespace tun_dns {

std::unique_ptr<DynamicStore> connect_system_store(std::string_view) { return nullptr; }

std::unique_ptr<Preferences> open_system_preferences(std::string_view) { return nullptr; }

}  // namespace tun_dns
