#include "tun_dns/platform/in_memory_dynamic_store.hpp"

#include <utility>

namespace tun_dns {

InMemoryDynamicStore::InMemoryDynamicStore(std::shared_ptr<InMemoryConfigState> state)
    : state_(std::move(state)), id_(state_->open_connection()) {}

InMemoryDynamicStore::~InMemoryDynamicStore() { state_->close_connection(id_); }

Owned InMemoryDynamicStore::copy_multiple(const std::vector<std::string>& patterns) {
    return state_->copy_multiple(patterns);
}

bool InMemoryDynamicStore::add_temporary_value(std::string_view key, PlistRef value) {
    return state_->add_temporary_value(id_, key, value);
}

Owned InMemoryDynamicStore::copy_value(std::string_view key) { return state_->copy_value(key); }

bool InMemoryDynamicStore::remove_value(std::string_view key) { return state_->remove_value(key); }

StoreConnector in_memory_store_connector(std::shared_ptr<InMemoryConfigState> state) {
    return [state = std::move(state)](std::string_view) -> std::unique_ptr<DynamicStore> {
        return std::make_unique<InMemoryDynamicStore>(state);
    };
}

}  // namespace tun_dns
