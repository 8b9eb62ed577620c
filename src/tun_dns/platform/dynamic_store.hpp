// The SystemConfiguration dynamic store as the DNS management uses it: one connection of one
// client to the configuration daemon.
//
// Each member is exactly one SystemConfiguration call, so the macOS side is a file of one-line
// wrappers and every decision stays in shared code. Members make no decisions and produce no
// messages: failure is a null or false result. Values handed out are the caller's to edit. Destroying the object closes the connection
// (CFRelease of the SCDynamicStoreRef), and the daemon then drops every temporary value the
// connection added.
//
// A connection is used by one thread at a time; different connections may be used at once.
//
// Watching: a connection opened with a change callback (WatchingStoreConnector) reports the
// keys that changed, once notification patterns are set and delivery has started. The callback
// runs on a thread of the backend's (a dispatch queue on macOS), never on the caller's, and
// never after the connection's destructor has returned; it must not use the connection itself.
// Nothing polls: a quiet store costs nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

class DynamicStore {
public:
    virtual ~DynamicStore() = default;

    // SCDynamicStoreCopyMultiple(store, NULL, patterns): a dictionary of every key that
    // matches one of the regular expressions (matched against the whole key) and its value;
    // null on failure.
    virtual Owned copy_multiple(const std::vector<std::string>& patterns) = 0;

    // SCDynamicStoreAddTemporaryValue: adds a value that lives as long as this connection;
    // false when the key already exists or the daemon refuses.
    virtual bool add_temporary_value(std::string_view key, PlistRef value) = 0;

    // SCDynamicStoreCopyValue: the current value of the key, or null when there is none.
    virtual Owned copy_value(std::string_view key) = 0;

    // SCDynamicStoreRemoveValue: false on failure (including a key that does not exist).
    virtual bool remove_value(std::string_view key) = 0;

    // SCDynamicStoreSetValue: stores the value under the key. A temporary value this
    // connection added stays temporary and keeps belonging to it. False on failure.
    virtual bool set_value(std::string_view key, PlistRef value) {
        (void)key;
        (void)value;
        return false;
    }

    // SCDynamicStoreSetNotificationKeys(store, NULL, patterns): changes of keys matching one of
    // the regular expressions (against the whole key) are reported to the change callback.
    // False on failure and for a connection opened without a callback.
    virtual bool set_notification_patterns(const std::vector<std::string>& patterns) {
        (void)patterns;
        return false;
    }

    // SCDynamicStoreSetDispatchQueue(store, queue of the connection's own): delivery to the
    // callback starts; changes before it are not reported. False on failure.
    virtual bool start_notifications() { return false; }
};

// SCDynamicStoreCreate(kCFAllocatorDefault, client name, no callback, no context): a new
// connection, or null on failure.
using StoreConnector = std::function<std::unique_ptr<DynamicStore>(std::string_view client_name)>;

// The keys that changed since the last report, in no particular order.
using StoreChangeCallback = std::function<void(const std::vector<std::string>& changed_keys)>;

// SCDynamicStoreCreate with a callout that hands the changed keys to `on_change`.
using WatchingStoreConnector =
    std::function<std::unique_ptr<DynamicStore>(std::string_view client_name, StoreChangeCallback on_change)>;

}  // namespace tun_dns
