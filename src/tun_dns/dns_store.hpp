// The dynamic-store side of the DNS management: the connection and the DNS snapshot.
//
// open_store: a new connection under the client name "Osmira TUN DNS"; no connection gives
//   "无法读取 macOS 网络设置". The caller owns it; destroying it closes the connection.
// copy_snapshot: one SCDynamicStoreCopyMultiple of every
//   "State:/Network/Service/<id>/(DNS|IPv4|IPv6)" key, with the service's own temporary entity
//   (kTemporaryDnsKey) always removed, so it never takes part in a comparison. The result is
//   the caller's.
#pragma once

#include <memory>

#include "common/client_error.hpp"
#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

inline constexpr const char* kClientName = "Osmira TUN DNS";
inline constexpr const char* kTemporaryDnsKey = "State:/Network/Service/com.osmira.tun-dns/DNS";
inline constexpr const char* kSnapshotPattern = "State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)";

// With the system's configuration daemon.
common::Result<std::unique_ptr<DynamicStore>> open_store();
common::Result<std::unique_ptr<DynamicStore>> open_store_with(const StoreConnector& connect);

common::Result<Owned> copy_snapshot(DynamicStore& store);

}  // namespace tun_dns
