// One client connection to an InMemoryConfigState, seen through the DynamicStore seam.
// Closing it (destruction) drops the temporary values it added, as the configuration daemon
// does when a client's connection ends. One made with a change callback can watch (see
// InMemoryConfigState for when and where the callback runs).
#pragma once

#include <memory>

#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"

namespace tun_dns {

class InMemoryDynamicStore final : public DynamicStore {
public:
    explicit InMemoryDynamicStore(std::shared_ptr<InMemoryConfigState> state, StoreChangeCallback on_change = {});
    ~InMemoryDynamicStore() override;
    InMemoryDynamicStore(const InMemoryDynamicStore&) = delete;
    InMemoryDynamicStore& operator=(const InMemoryDynamicStore&) = delete;

    Owned copy_multiple(const std::vector<std::string>& patterns) override;
    bool add_temporary_value(std::string_view key, PlistRef value) override;
    Owned copy_value(std::string_view key) override;
    bool remove_value(std::string_view key) override;
    bool set_value(std::string_view key, PlistRef value) override;
    bool set_notification_patterns(const std::vector<std::string>& patterns) override;
    bool start_notifications() override;

    InMemoryConfigState::ConnectionId id() const { return id_; }

private:
    std::shared_ptr<InMemoryConfigState> state_;
    InMemoryConfigState::ConnectionId id_;
    StoreChangeCallback on_change_;
};

// A connector that opens connections to `state` (the client name is not used).
StoreConnector in_memory_store_connector(std::shared_ptr<InMemoryConfigState> state);
WatchingStoreConnector in_memory_watching_connector(std::shared_ptr<InMemoryConfigState> state);

}  // namespace tun_dns
