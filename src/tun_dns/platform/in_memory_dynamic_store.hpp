// One client connection to an InMemoryConfigState, seen through the DynamicStore seam.
// Closing it (destruction) drops the temporary values it added, as the configuration daemon
// does when a client's connection ends.
#pragma once

#include <memory>

#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"

namespace tun_dns {

class InMemoryDynamicStore final : public DynamicStore {
public:
    explicit InMemoryDynamicStore(std::shared_ptr<InMemoryConfigState> state);
    ~InMemoryDynamicStore() override;
    InMemoryDynamicStore(const InMemoryDynamicStore&) = delete;
    InMemoryDynamicStore& operator=(const InMemoryDynamicStore&) = delete;

    Owned copy_multiple(const std::vector<std::string>& patterns) override;
    bool add_temporary_value(std::string_view key, PlistRef value) override;
    Owned copy_value(std::string_view key) override;
    bool remove_value(std::string_view key) override;

    InMemoryConfigState::ConnectionId id() const { return id_; }

private:
    std::shared_ptr<InMemoryConfigState> state_;
    InMemoryConfigState::ConnectionId id_;
};

// A connector that opens connections to `state` (the client name is not used).
StoreConnector in_memory_store_connector(std::shared_ptr<InMemoryConfigState> state);

}  // namespace tun_dns
