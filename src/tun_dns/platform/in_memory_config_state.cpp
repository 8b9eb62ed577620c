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

InMemoryConfigState::ConnectionId InMemoryConfigState::open_connection() {
    std::lock_guard lock(mutex_);
    const auto id = next_connection_++;
    open_connections_.push_back(id);
    return id;
}

void InMemoryConfigState::close_connection(ConnectionId connection) {
    // The values are released after the lock is given up; releasing needs no lock.
    std::vector<Owned> dropped;
    {
        std::lock_guard lock(mutex_);
        std::erase(open_connections_, connection);
        for (auto it = store_.begin(); it != store_.end();) {
            if (it->second.owner == connection) {
                dropped.push_back(std::move(it->second.value));
                it = store_.erase(it);
            } else {
                ++it;
            }
        }
    }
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
    std::lock_guard lock(mutex_);
    if (std::find(open_connections_.begin(), open_connections_.end(), connection) == open_connections_.end()) {
        return false;
    }
    if (store_.contains(key)) return false;
    store_.emplace(std::string(key), StoreEntry{std::move(copy), connection});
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
    std::lock_guard lock(mutex_);
    const auto it = store_.find(key);
    if (it == store_.end()) return false;
    dropped = std::move(it->second.value);
    store_.erase(it);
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
    Owned replaced;
    std::lock_guard lock(mutex_);
    auto& entry = store_[std::string(key)];
    replaced = std::move(entry.value);
    entry.value = std::move(copy);
    entry.owner.reset();
    if (!entry.value) store_.erase(std::string(key));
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
