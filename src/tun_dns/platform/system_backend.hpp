// The connection to the machine's real configuration daemon, as the daemon binary opens it.
//
// These two factories are the only place that decides which dynamic store and which network
// preferences the production operations (dns_context, apply, restore_dns) talk to. The build
// links exactly one definition: the macOS one (SystemConfiguration), the Linux one that talks
// to the sandbox's simulated configuration daemon, or the stub, which has no backend and
// returns null, so every operation fails with "无法读取 macOS 网络设置".
#pragma once

#include <memory>
#include <string_view>

#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/preferences.hpp"

namespace tun_dns {

// SCDynamicStoreCreate on the system's configuration daemon; null on failure.
std::unique_ptr<DynamicStore> connect_system_store(std::string_view client_name);

// SCPreferencesCreate on the system's network preferences; null on failure.
std::unique_ptr<Preferences> open_system_preferences(std::string_view client_name);

}  // namespace tun_dns
