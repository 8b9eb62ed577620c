#include "tun_dns/platform/in_memory_preferences.hpp"

#include <utility>

namespace tun_dns {

InMemoryPreferences::InMemoryPreferences(std::shared_ptr<InMemoryConfigState> state)
    : state_(std::move(state)), id_(state_->open_session()) {}

InMemoryPreferences::~InMemoryPreferences() { state_->close_session(id_); }

bool InMemoryPreferences::lock() { return state_->lock(id_); }

Owned InMemoryPreferences::path_get_value(std::string_view path) {
    const auto edit = edits_.find(std::string(path));
    if (edit != edits_.end()) return plist_copy_of(edit->second.get());
    return state_->committed_value(path);
}

bool InMemoryPreferences::path_set_value(std::string_view path, PlistRef value) {
    if (!plist_is_dictionary(value)) return false;
    edits_.insert_or_assign(std::string(path), plist_copy_of(value));
    return true;
}

bool InMemoryPreferences::path_remove_value(std::string_view path) {
    if (!path_get_value(path)) return false;
    edits_.insert_or_assign(std::string(path), Owned{});
    return true;
}

bool InMemoryPreferences::commit_changes() {
    if (!state_->commit(id_, edits_)) return false;
    edits_.clear();
    return true;
}

bool InMemoryPreferences::apply_changes() { return state_->apply(id_); }

bool InMemoryPreferences::unlock() { return state_->unlock(id_); }

PreferencesOpener in_memory_preferences_opener(std::shared_ptr<InMemoryConfigState> state) {
    return [state = std::move(state)](std::string_view) -> std::unique_ptr<Preferences> {
        return std::make_unique<InMemoryPreferences>(state);
    };
}

}  // namespace tun_dns
