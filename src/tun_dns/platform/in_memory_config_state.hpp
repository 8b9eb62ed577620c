// The configuration daemon's state held in memory: dynamic-store keys and network
// preferences, shared by any number of client connections.
//
// One InMemoryConfigState stands for one configuration daemon. Connections to it are the
// per-client objects InMemoryDynamicStore and InMemoryPreferences (one per SCDynamicStoreCreate
// or SCPreferencesCreate), each holding a shared_ptr to the state. That split lets unit tests
// run many connections inside one process, and lets the sandbox's simulated configuration
// daemon keep one state and create one store and one preferences object per socket client, so
// a client that goes away takes exactly its own temporary values and lock with it.
//
// Behaviour kept from macOS:
// - A temporary value belongs to the connection that added it and vanishes when that
//   connection is closed. Adding a key that exists (temporary or not) fails.
// - Patterns of copy_multiple are POSIX extended regular expressions matched against the
//   whole key.
// - The preferences lock never waits: it fails at once while another session holds it.
//   A session's edits stay private until it commits; commit fails while another session holds
//   the lock; apply publishes the committed state. Path values must be dictionaries.
// - Every value going in or out is a deep copy, so no node is shared between threads.
// - A connection with notification patterns and delivery started hears, through its callback,
//   of every key matching a pattern that was added, removed, dropped with its connection or
//   given a different value (setting an equal value changes nothing and is not reported). The
//   callback runs on the thread that made the change, after the state's lock is given up, and
//   never after close_connection has returned; it must not close its own connection.
//
// All members are thread-safe. The seeding and inspection members at the end act like an
// administrator editing the daemon directly (SCDynamicStoreSetValue, editing the preferences
// file); they are for tests and the sandbox's control command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

class InMemoryConfigState {
public:
    using ConnectionId = std::uint64_t;
    using SessionId = std::uint64_t;

    InMemoryConfigState() = default;
    InMemoryConfigState(const InMemoryConfigState&) = delete;
    InMemoryConfigState& operator=(const InMemoryConfigState&) = delete;

    // --- dynamic store, per connection ---
    ConnectionId open_connection();
    // Drops every temporary value the connection added.
    void close_connection(ConnectionId connection);
    Owned copy_multiple(const std::vector<std::string>& patterns) const;
    bool add_temporary_value(ConnectionId connection, std::string_view key, PlistRef value);
    Owned copy_value(std::string_view key) const;
    bool remove_value(std::string_view key);
    // A temporary key keeps its owner when that connection sets it; any other key is then
    // persistent.
    bool set_value(ConnectionId connection, std::string_view key, PlistRef value);

    // --- change notification, per connection ---
    // Replaces the connection's patterns and callback; false when a pattern does not compile
    // or the connection is not open.
    bool set_notification_patterns(ConnectionId connection, const std::vector<std::string>& patterns,
                                   StoreChangeCallback callback);
    bool start_notifications(ConnectionId connection);

    // --- network preferences, per session ---
    SessionId open_session();
    // Gives up the session's lock if it still holds it.
    void close_session(SessionId session);
    bool lock(SessionId session);
    bool unlock(SessionId session);
    // Writes the session's edits: a null value removes the path. False while another session
    // holds the lock.
    bool commit(SessionId session, const std::map<std::string, Owned>& edits);
    bool apply(SessionId session);

    // --- seeding and inspection ---
    // A value that belongs to no connection (replaces a temporary one, which then stays).
    void set_value(std::string_view key, PlistRef value);
    std::vector<std::string> store_keys() const;
    // The connection that owns a temporary key, if the key is temporary.
    std::optional<ConnectionId> temporary_owner(std::string_view key) const;
    std::size_t open_connection_count() const;

    Owned committed_value(std::string_view path) const;
    // Null `value` removes the path.
    void set_committed_value(std::string_view path, PlistRef value);
    std::vector<std::string> committed_paths() const;
    // The value the system runs with: as of the last apply.
    Owned applied_value(std::string_view path) const;
    std::optional<SessionId> lock_holder() const;
    std::uint64_t commit_count() const;
    std::uint64_t apply_count() const;

private:
    struct Watcher;

    // Reports `changed` to every watcher whose patterns match; called without the lock.
    void notify(const std::vector<std::string>& changed);
    // Stores a copy; the caller holds the lock. True when the value differs from the old one.
    bool store_locked(std::string_view key, Owned copy, std::optional<ConnectionId> owner,
                      std::vector<Owned>& replaced);

    struct StoreEntry {
        Owned value;
        std::optional<ConnectionId> owner;
    };

    mutable std::mutex mutex_;
    std::map<std::string, StoreEntry, std::less<>> store_;
    ConnectionId next_connection_ = 1;
    std::vector<ConnectionId> open_connections_;
    std::map<ConnectionId, std::shared_ptr<Watcher>> watchers_;

    std::map<std::string, Owned, std::less<>> committed_;
    std::map<std::string, Owned, std::less<>> applied_;
    SessionId next_session_ = 1;
    std::optional<SessionId> lock_holder_;
    std::uint64_t commits_ = 0;
    std::uint64_t applies_ = 0;
};

}  // namespace tun_dns
