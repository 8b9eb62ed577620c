#include "tun_dns/dns_store.hpp"

#include "tun_dns/dns_messages.hpp"
#include "tun_dns/platform/system_backend.hpp"
#include "tun_dns/plist_text.hpp"

namespace tun_dns {

common::Result<std::unique_ptr<DynamicStore>> open_store() { return open_store_with(connect_system_store); }

common::Result<std::unique_ptr<DynamicStore>> open_store_with(const StoreConnector& connect) {
    std::unique_ptr<DynamicStore> store = connect ? connect(kClientName) : nullptr;
    if (!store) return common::fail(kCannotReadNetworkSettings);
    return store;
}

common::Result<Owned> copy_snapshot(DynamicStore& store) {
    auto pattern = string_for_plist(kSnapshotPattern);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    Owned snapshot = store.copy_multiple({*pattern});
    if (!snapshot) return common::fail(kCannotReadNetworkSettings);
    if (!plist_is_dictionary(snapshot.get())) return common::fail("无法读取 macOS DNS 服务快照");
    plist_dictionary_remove(snapshot.get(), kTemporaryDnsKey);
    return snapshot;
}

}  // namespace tun_dns
