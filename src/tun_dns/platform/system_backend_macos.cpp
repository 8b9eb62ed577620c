// The macOS daemon binary's configuration daemon: configd itself, through SystemConfiguration.
//
// Each member is one SystemConfiguration call. Ownership follows the property-list model's
// rule: what a Create or Copy call returns goes straight into an Owned; what a Get call
// returns is borrowed. Values handed to the callers are mutable deep copies (the callers edit
// snapshots in place, and SystemConfiguration hands out immutable ones). Keys, paths and
// patterns are CFStrings made from UTF-8; text that is not UTF-8 makes no CFString, and the
// call fails before it reaches configd.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tun_dns/platform/dispatch_queue.hpp"
#include "tun_dns/platform/system_backend.hpp"

namespace tun_dns {

namespace {

// CFStringCreateWithBytes: Create, so owned; null for text that is not UTF-8.
Owned cf_string(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return Owned{};
    return Owned{CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false)};
}

CFStringRef as_string(const Owned& value) { return static_cast<CFStringRef>(value.get()); }

// A copy the caller may edit of a value SystemConfiguration returned; `value` is released.
Owned editable(Owned value) { return plist_copy_of(value.get()); }

// What the callout reaches through its info pointer: the caller's callback. Lives as long as
// the SystemDynamicStore that owns the session.
struct ChangeListener {
    StoreChangeCallback on_change;
};

// SCDynamicStoreCallBack: the changed keys (borrowed from configd's array) as text.
void store_changed(SCDynamicStoreRef, CFArrayRef changed_keys, void* info) {
    auto* listener = static_cast<ChangeListener*>(info);
    if (listener == nullptr || !listener->on_change) return;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < plist_array_count(changed_keys); ++i) {
        if (auto key = plist_string_bytes(plist_array_at(changed_keys, i))) keys.push_back(std::move(*key));
    }
    listener->on_change(keys);
}

class SystemDynamicStore final : public DynamicStore {
public:
    explicit SystemDynamicStore(Owned store, std::unique_ptr<ChangeListener> listener = nullptr)
        : store_(std::move(store)), listener_(std::move(listener)) {}

    ~SystemDynamicStore() override {
        if (queue_ != nullptr) {
            // Delivery stops; a callout already queued runs before the drain returns, and none
            // reaches the listener after it is gone.
            SCDynamicStoreSetDispatchQueue(store(), nullptr);
            drain_serial_queue(queue_);
            release_serial_queue(queue_);
        }
    }
    SystemDynamicStore(const SystemDynamicStore&) = delete;
    SystemDynamicStore& operator=(const SystemDynamicStore&) = delete;

    Owned copy_multiple(const std::vector<std::string>& patterns) override {
        Owned list = plist_make_array();
        for (const auto& pattern : patterns) {
            Owned text = cf_string(pattern);
            if (!text) return Owned{};
            plist_array_append(list.get(), std::move(text));
        }
        // Copy: the dictionary is ours.
        return editable(Owned{SCDynamicStoreCopyMultiple(store(), nullptr, static_cast<CFArrayRef>(list.get()))});
    }

    bool add_temporary_value(std::string_view key, PlistRef value) override {
        const Owned name = cf_string(key);
        if (!name || value == nullptr) return false;
        // configd keeps its own copy of the value; ours stays the caller's.
        return SCDynamicStoreAddTemporaryValue(store(), as_string(name), value);
    }

    Owned copy_value(std::string_view key) override {
        const Owned name = cf_string(key);
        if (!name) return Owned{};
        // Copy: the value is ours.
        return editable(Owned{SCDynamicStoreCopyValue(store(), as_string(name))});
    }

    bool remove_value(std::string_view key) override {
        const Owned name = cf_string(key);
        return name && SCDynamicStoreRemoveValue(store(), as_string(name));
    }

    bool set_value(std::string_view key, PlistRef value) override {
        const Owned name = cf_string(key);
        if (!name || value == nullptr) return false;
        // configd keeps its own copy; a temporary key of this session stays this session's.
        return SCDynamicStoreSetValue(store(), as_string(name), value);
    }

    bool set_notification_patterns(const std::vector<std::string>& patterns) override {
        if (!listener_) return false;
        Owned list = plist_make_array();
        for (const auto& pattern : patterns) {
            Owned text = cf_string(pattern);
            if (!text) return false;
            plist_array_append(list.get(), std::move(text));
        }
        return SCDynamicStoreSetNotificationKeys(store(), nullptr, static_cast<CFArrayRef>(list.get()));
    }

    bool start_notifications() override {
        if (!listener_ || queue_ != nullptr) return false;
        queue_ = create_serial_queue("com.osmira.tun-dns.watch");
        if (queue_ == nullptr) return false;
        return SCDynamicStoreSetDispatchQueue(store(), static_cast<dispatch_queue_t>(queue_));
    }

private:
    SCDynamicStoreRef store() const { return static_cast<SCDynamicStoreRef>(const_cast<void*>(store_.get())); }

    // Released (CFRelease) with this object, which ends the session and drops its temporary
    // values in configd.
    Owned store_;
    std::unique_ptr<ChangeListener> listener_;
    void* queue_ = nullptr;
};

class SystemPreferences final : public Preferences {
public:
    explicit SystemPreferences(Owned preferences) : preferences_(std::move(preferences)) {}

    bool lock() override { return SCPreferencesLock(preferences(), false); }

    Owned path_get_value(std::string_view path) override {
        const Owned name = cf_string(path);
        if (!name) return Owned{};
        // Get: borrowed from the session, so copied before it is handed out.
        return plist_copy_of(SCPreferencesPathGetValue(preferences(), as_string(name)));
    }

    bool path_set_value(std::string_view path, PlistRef value) override {
        const Owned name = cf_string(path);
        if (!name || !plist_is_dictionary(value)) return false;
        // The session keeps its own reference to the value.
        return SCPreferencesPathSetValue(preferences(), as_string(name), static_cast<CFDictionaryRef>(value));
    }

    bool path_remove_value(std::string_view path) override {
        const Owned name = cf_string(path);
        return name && SCPreferencesPathRemoveValue(preferences(), as_string(name));
    }

    bool commit_changes() override { return SCPreferencesCommitChanges(preferences()); }
    bool apply_changes() override { return SCPreferencesApplyChanges(preferences()); }
    bool unlock() override { return SCPreferencesUnlock(preferences()); }

private:
    SCPreferencesRef preferences() const {
        return static_cast<SCPreferencesRef>(const_cast<void*>(preferences_.get()));
    }

    // Released (CFRelease) with this object, which also gives up a lock still held.
    Owned preferences_;
};

}  // namespace

std::unique_ptr<DynamicStore> connect_system_store(std::string_view client_name) {
    const Owned name = cf_string(client_name);
    if (!name) return nullptr;
    // Create: the session is ours. No callback and no context: the service only asks.
    Owned store{SCDynamicStoreCreate(kCFAllocatorDefault, as_string(name), nullptr, nullptr)};
    if (!store) return nullptr;
    return std::make_unique<SystemDynamicStore>(std::move(store));
}

std::unique_ptr<DynamicStore> connect_system_store_watching(std::string_view client_name,
                                                            StoreChangeCallback on_change) {
    const Owned name = cf_string(client_name);
    if (!name || !on_change) return nullptr;
    auto listener = std::make_unique<ChangeListener>(ChangeListener{std::move(on_change)});
    // The listener outlives the session (it is released after the store), so the context needs
    // no retain or release of its own.
    SCDynamicStoreContext context{0, listener.get(), nullptr, nullptr, nullptr};
    // Create: the session is ours.
    Owned store{SCDynamicStoreCreate(kCFAllocatorDefault, as_string(name), store_changed, &context)};
    if (!store) return nullptr;
    return std::make_unique<SystemDynamicStore>(std::move(store), std::move(listener));
}

std::unique_ptr<Preferences> open_system_preferences(std::string_view client_name) {
    const Owned name = cf_string(client_name);
    if (!name) return nullptr;
    // Create: the session is ours. No preferences ID: the system's network preferences.
    Owned preferences{SCPreferencesCreate(kCFAllocatorDefault, as_string(name), nullptr)};
    if (!preferences) return nullptr;
    return std::make_unique<SystemPreferences>(std::move(preferences));
}

}  // namespace tun_dns
