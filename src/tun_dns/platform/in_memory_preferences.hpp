// One preferences session on an InMemoryConfigState, seen through the Preferences seam. Its
// edits stay private until commit_changes(); destruction gives up a lock still held.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tun_dns/platform/in_memory_config_state.hpp"
#include "tun_dns/platform/preferences.hpp"

namespace tun_dns {

class InMemoryPreferences final : public Preferences {
public:
    explicit InMemoryPreferences(std::shared_ptr<InMemoryConfigState> state);
    ~InMemoryPreferences() override;
    InMemoryPreferences(const InMemoryPreferences&) = delete;
    InMemoryPreferences& operator=(const InMemoryPreferences&) = delete;

    bool lock() override;
    Owned path_get_value(std::string_view path) override;
    bool path_set_value(std::string_view path, PlistRef value) override;
    bool path_remove_value(std::string_view path) override;
    bool commit_changes() override;
    bool apply_changes() override;
    bool unlock() override;

    InMemoryConfigState::SessionId id() const { return id_; }

private:
    std::shared_ptr<InMemoryConfigState> state_;
    InMemoryConfigState::SessionId id_;
    // Uncommitted edits; a null value is a removal.
    std::map<std::string, Owned> edits_;
};

// An opener that starts sessions on `state` (the client name is not used).
PreferencesOpener in_memory_preferences_opener(std::shared_ptr<InMemoryConfigState> state);

}  // namespace tun_dns
