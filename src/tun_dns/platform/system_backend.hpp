// The connection to the machine's real configuration daemon, as the daemon binary opens it.
//
// These factories are the only place that decides which dynamic store and which network
// preferences the production operations (dns_context, apply, restore_dns, the DNS refresh's watch) talk to. The build
// links exactly one definition: system_backend_macos.cpp (SystemConfiguration) on macOS, or
// system_backend_configd.cpp elsewhere, which talks to the sandbox's simulated configuration
// daemon. Either returns null when there is no daemon to talk to, and every operation then
// fails with "无法读取 macOS 网络设置".
#pragma once

#include <memory>
#include <string_view>

#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/preferences.hpp"

namespace tun_dns {

// SCDynamicStoreCreate on the system's configuration daemon; null on failure.
std::unique_ptr<DynamicStore> connect_system_store(std::string_view client_name);

// The same, with a change callback (see dynamic_store.hpp); null on failure.
std::unique_ptr<DynamicStore> connect_system_store_watching(std::string_view client_name,
                                                            StoreChangeCallback on_change);

// SCPreferencesCreate on the system's network preferences; null on failure.
std::unique_ptr<Preferences> open_system_preferences(std::string_view client_name);

}  // namespace tun_dns
