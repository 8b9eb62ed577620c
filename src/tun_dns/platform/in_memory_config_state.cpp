#include "tun_dns/platform/in_memory_config_state.hpp"

#include <regex.h>

#include <algorithm>
#include <memory>

namespace tun_dns {

namespace {

// A compiled POSIX pattern anchored at both ends, freed with its owner.
class AnchoredPattern {
public:
    explicit AnchoredPattern(const std::string& pattern) {
        const std::string anchored = "^(" + pattern + ")$";
        compiled_ = regcomp(&regex_, anchored.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
    ~AnchoredPattern() {
        if (compiled_) regfree(&regex_);
    }
    AnchoredPattern(const AnchoredPattern&) = delete;
    AnchoredPattern& operator=(const AnchoredPattern&) = delete;

    bool compiled() const { return compiled_; }
    bool matches(const std::string& key) const {
        return key.find('\0') == std::string::npos && regexec(&regex_, key.c_str(), 0, nullptr, 0) == 0;
    }

private:
    regex_t regex_{};
    bool compiled_ = false;
};

}  // namespace

struct InMemoryConfigState::Watcher {
    // Held while delivering, so closing the connection waits for a delivery under way.
    std::mutex mutex;
    std::vector<std::unique_ptr<AnchoredPattern>> patterns;
    StoreChangeCallback callback;
    bool delivering = false;
    bool closed = false;
};

void InMemoryConfigState::notify(const std::vector<std::string>& changed) {
    if (changed.empty()) return;
    std::vector<std::shared_ptr<Watcher>> watchers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [connection, watcher] : watchers_) watchers.push_back(watcher);
    }
    for (const auto& watcher : watchers) {
        std::lock_guard hold(watcher->mutex);
        if (!watcher->delivering || watcher->closed || !watcher->callback) continue;
        std::vector<std::string> matching;
        for (const auto& key : changed) {
            if (std::any_of(watcher->patterns.begin(), watcher->patterns.end(),
                            [&](const auto& pattern) { return pattern->matches(key); })) {
                matching.push_back(key);
            }
        }
        if (!matching.empty()) watcher->callback(matching);
    }
}

bool InMemoryConfigState::store_locked(std::string_view key, Owned copy, std::optional<ConnectionId> owner,
                                       std::vector<Owned>& replaced) {
    auto it = store_.find(key);
    if (it == store_.end()) {
        store_.emplace(std::string(key), StoreEntry{std::move(copy), owner});
        return true;
    }
    const bool differs = !plist_equal(it->second.value.get(), copy.get());
    replaced.push_back(std::move(it->second.value));
    it->second.value = std::move(copy);
    it->second.owner = owner;
    return differs;
}

bool InMemoryConfigState::set_notification_patterns(ConnectionId connection, const std::vector<std::string>& patterns,
                                                    StoreChangeCallback callback) {
    std::vector<std::unique_ptr<AnchoredPattern>> compiled;
    for (const auto& pattern : patterns) {
        compiled.push_back(std::make_unique<AnchoredPattern>(pattern));
        if (!compiled.back()->compiled()) return false;
    }
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        if (std::find(open_connections_.begin(), open_connections_.end(), connection) == open_connections_.end()) {
            return false;
        }
        auto& slot = watchers_[connection];
        if (!slot) slot = std::make_shared<Watcher>();
        watcher = slot;
    }
    std::lock_guard hold(watcher->mutex);
    watcher->patterns = std::move(compiled);
    watcher->callback = std::move(callback);
    return true;
}

bool InMemoryConfigState::start_notifications(ConnectionId connection) {
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        const auto it = watchers_.find(connection);
        if (it == watchers_.end()) return false;
        watcher = it->second;
    }
    std::lock_guard hold(watcher->mutex);
    watcher->delivering = true;
    return true;
}

bool InMemoryConfigState::set_value(ConnectionId connection, std::string_view key, PlistRef value) {
    if (value == nullptr) return false;
    Owned copy = plist_copy_of(value);
    std::vector<Owned> replaced;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (std::find(open_connections_.begin(), open_connections_.end(), connection) == open_connections_.end()) {
            return false;
        }
        const auto it = store_.find(key);
        const bool own_temporary = it != store_.end() && it->second.owner == connection;
        changed = store_locked(key, std::move(copy), own_temporary ? std::optional(connection) : std::nullopt, replaced);
    }
    if (changed) notify({std::string(key)});
    return true;
}

InMemoryConfigState::ConnectionId InMemoryConfigState::open_connection() {
    std::lock_guard lock(mutex_);
    const auto id = next_connection_++;
    open_connections_.push_back(id);
    return id;
}

void InMemoryConfigState::close_connection(ConnectionId connection) {
    // The values are released after the lock is given up; releasing needs no lock.
    std::vector<Owned> dropped;
    std::vector<std::string> dropped_keys;
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        std::erase(open_connections_, connection);
        if (const auto found = watchers_.find(connection); found != watchers_.end()) {
            watcher = std::move(found->second);
            watchers_.erase(found);
        }
        for (auto it = store_.begin(); it != store_.end();) {
            if (it->second.owner == connection) {
                dropped.push_back(std::move(it->second.value));
                dropped_keys.push_back(it->first);
                it = store_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (watcher) {
        // Waits for a delivery under way; none starts afterwards.
        std::lock_guard hold(watcher->mutex);
        watcher->closed = true;
    }
    notify(dropped_keys);
}

Owned InMemoryConfigState::copy_multiple(const std::vector<std::string>& patterns) const {
    std::vector<std::unique_ptr<AnchoredPattern>> compiled;
    for (const auto& pattern : patterns) {
        compiled.push_back(std::make_unique<AnchoredPattern>(pattern));
        if (!compiled.back()->compiled()) return Owned{};
    }
    Owned result = plist_make_dictionary();
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : store_) {
        const bool wanted = std::any_of(compiled.begin(), compiled.end(),
                                        [&](const auto& pattern) { return pattern->matches(key); });
        if (wanted) plist_dictionary_set(result.get(), key, plist_copy_of(entry.value.get()));
    }
    return result;
}

bool InMemoryConfigState::add_temporary_value(ConnectionId connection, std::string_view key, PlistRef value) {
    if (value == nullptr) return false;
    Owned copy = plist_copy_of(value);
    {
        std::lock_guard lock(mutex_);
        if (std::find(open_connections_.begin(), open_connections_.end(), connection) == open_connections_.end()) {
            return false;
        }
        if (store_.contains(key)) return false;
        store_.emplace(std::string(key), StoreEntry{std::move(copy), connection});
    }
    notify({std::string(key)});
    return true;
}

Owned InMemoryConfigState::copy_value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = store_.find(key);
    if (it == store_.end()) return Owned{};
    return plist_copy_of(it->second.value.get());
}

bool InMemoryConfigState::remove_value(std::string_view key) {
    Owned dropped;
    {
        std::lock_guard lock(mutex_);
        const auto it = store_.find(key);
        if (it == store_.end()) return false;
        dropped = std::move(it->second.value);
        store_.erase(it);
    }
    notify({std::string(key)});
    return true;
}

InMemoryConfigState::SessionId InMemoryConfigState::open_session() {
    std::lock_guard lock(mutex_);
    return next_session_++;
}

void InMemoryConfigState::close_session(SessionId session) {
    std::lock_guard lock(mutex_);
    if (lock_holder_ == session) lock_holder_.reset();
}

bool InMemoryConfigState::lock(SessionId session) {
    std::lock_guard lock(mutex_);
    if (lock_holder_.has_value()) return false;
    lock_holder_ = session;
    return true;
}

bool InMemoryConfigState::unlock(SessionId session) {
    std::lock_guard lock(mutex_);
    if (lock_holder_ != session) return false;
    lock_holder_.reset();
    return true;
}

bool InMemoryConfigState::commit(SessionId session, const std::map<std::string, Owned>& edits) {
    std::vector<std::pair<std::string, Owned>> copies;
    for (const auto& [path, value] : edits) copies.emplace_back(path, plist_copy_of(value.get()));
    std::vector<Owned> replaced;
    std::lock_guard lock(mutex_);
    if (lock_holder_.has_value() && lock_holder_ != session) return false;
    for (auto& [path, value] : copies) {
        const auto it = committed_.find(path);
        if (it != committed_.end()) {
            replaced.push_back(std::move(it->second));
            committed_.erase(it);
        }
        if (value) committed_.emplace(path, std::move(value));
    }
    ++commits_;
    return true;
}

bool InMemoryConfigState::apply(SessionId session) {
    std::lock_guard lock(mutex_);
    if (lock_holder_.has_value() && lock_holder_ != session) return false;
    applied_.clear();
    for (const auto& [path, value] : committed_) applied_.emplace(path, plist_copy_of(value.get()));
    ++applies_;
    return true;
}

void InMemoryConfigState::set_value(std::string_view key, PlistRef value) {
    Owned copy = plist_copy_of(value);
    std::vector<Owned> replaced;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (copy) {
            changed = store_locked(key, std::move(copy), std::nullopt, replaced);
        } else if (const auto it = store_.find(key); it != store_.end()) {
            replaced.push_back(std::move(it->second.value));
            store_.erase(it);
            changed = true;
        }
    }
    if (changed) notify({std::string(key)});
}

std::vector<std::string> InMemoryConfigState::store_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : store_) keys.push_back(key);
    return keys;
}

std::optional<InMemoryConfigState::ConnectionId> InMemoryConfigState::temporary_owner(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return it->second.owner;
}

std::size_t InMemoryConfigState::open_connection_count() const {
    std::lock_guard lock(mutex_);
    return open_connections_.size();
}

Owned InMemoryConfigState::committed_value(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto it = committed_.find(path);
    return it == committed_.end() ? Owned{} : plist_copy_of(it->second.get());
}

void InMemoryConfigState::set_committed_value(std::string_view path, PlistRef value) {
    Owned copy = plist_copy_of(value);
    Owned replaced;
    std::lock_guard lock(mutex_);
    const auto it = committed_.find(path);
    if (it != committed_.end()) {
        replaced = std::move(it->second);
        committed_.erase(it);
    }
    if (copy) committed_.emplace(std::string(path), std::move(copy));
}

std::vector<std::string> InMemoryConfigState::committed_paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [path, value] : committed_) paths.push_back(path);
    return paths;
}

Owned InMemoryConfigState::applied_value(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto it = applied_.find(path);
    return it == applied_.end() ? Owned{} : plist_copy_of(it->second.get());
}

std::optional<InMemoryConfigState::SessionId> InMemoryConfigState::lock_holder() const {
    std::lock_guard lock(mutex_);
    return lock_holder_;
}

std::uint64_t InMemoryConfigState::commit_count() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

std::uint64_t InMemoryConfigState::apply_count() const {
    std::lock_guard lock(mutex_);
    return applies_;
}

}  // namespace tun_dns
