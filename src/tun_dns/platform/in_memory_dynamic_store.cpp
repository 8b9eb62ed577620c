#include "tun_dns/platform/in_memory_dynamic_store.hpp"

#include <utility>

namespace tun_dns {

InMemoryDynamicStore::InMemoryDynamicStore(std::shared_ptr<InMemoryConfigState> state, StoreChangeCallback on_change)
    : state_(std::move(state)), id_(state_->open_connection()), on_change_(std::move(on_change)) {}

InMemoryDynamicStore::~InMemoryDynamicStore() { state_->close_connection(id_); }

Owned InMemoryDynamicStore::copy_multiple(const std::vector<std::string>& patterns) {
    return state_->copy_multiple(patterns);
}

bool InMemoryDynamicStore::add_temporary_value(std::string_view key, PlistRef value) {
    return state_->add_temporary_value(id_, key, value);
}

Owned InMemoryDynamicStore::copy_value(std::string_view key) { return state_->copy_value(key); }

bool InMemoryDynamicStore::remove_value(std::string_view key) { return state_->remove_value(key); }

bool InMemoryDynamicStore::set_value(std::string_view key, PlistRef value) { return state_->set_value(id_, key, value); }

bool InMemoryDynamicStore::set_notification_patterns(const std::vector<std::string>& patterns) {
    if (!on_change_) return false;
    return state_->set_notification_patterns(id_, patterns, on_change_);
}

bool InMemoryDynamicStore::start_notifications() { return state_->start_notifications(id_); }

WatchingStoreConnector in_memory_watching_connector(std::shared_ptr<InMemoryConfigState> state) {
    return [state = std::move(state)](std::string_view, StoreChangeCallback on_change) -> std::unique_ptr<DynamicStore> {
        return std::make_unique<InMemoryDynamicStore>(state, std::move(on_change));
    };
}

StoreConnector in_memory_store_connector(std::shared_ptr<InMemoryConfigState> state) {
    return [state = std::move(state)](std::string_view) -> std::unique_ptr<DynamicStore> {
        return std::make_unique<InMemoryDynamicStore>(state);
    };
}

}  // namespace tun_dns
