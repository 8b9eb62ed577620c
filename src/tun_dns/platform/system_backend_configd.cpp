// The Linux daemon binary's configuration daemon: the sandbox's simulated configd at its
// constant socket path. When it is not running, every connection attempt fails, and the DNS
// operations report that they cannot read the network settings.
#include "tun_dns/platform/configd_client.hpp"
#include "tun_dns/platform/configd_protocol.hpp"
#include "tun_dns/platform/system_backend.hpp"

namespace tun_dns {

std::unique_ptr<DynamicStore> connect_system_store(std::string_view client_name) {
    return connect_configd_store(kConfigdSocketPath, client_name);
}

std::unique_ptr<DynamicStore> connect_system_store_watching(std::string_view client_name,
                                                            StoreChangeCallback on_change) {
    return connect_configd_store_watching(kConfigdSocketPath, client_name, std::move(on_change));
}

std::unique_ptr<Preferences> open_system_preferences(std::string_view client_name) {
    return open_configd_preferences(kConfigdSocketPath, client_name);
}

}  // namespace tun_dns
