// A hash map from texts to small values for the intake's checks, which gather the names a
// large configuration uses (tens of thousands of proxies, servers and rules) and ask about
// them once each.
//
// Keys are views: the map owns no text, so whatever they point into must outlive it. The
// slots live in one array (open addressing, linear probing, at most half full), so filling
// and dropping the map costs a few allocations however many names it holds, where a
// node-based map costs one per name. Nothing is ever removed.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tun_service_shared {

template <class Mapped>
class TextViewMap {
public:
    // The value kept for `key`, a value-initialised one added when there was none.
    Mapped& operator[](std::string_view key) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::size_t hash = hash_of(key);
        Slot& slot = slots_[position(key, hash)];
        if (slot.hash == 0) {
            slot.hash = hash;
            slot.key = key;
            ++size_;
        }
        return slot.value;
    }

    // Room for `count` keys without growing.
    void reserve(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    // The value kept for `key`, or nullptr.
    const Mapped* find(std::string_view key) const {
        if (size_ == 0) return nullptr;
        const Slot& slot = slots_[position(key, hash_of(key))];
        return slot.hash == 0 ? nullptr : &slot.value;
    }

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::size_t hash = 0;  // 0: the slot is free
        std::string_view key;
        Mapped value{};
    };

    static std::size_t hash_of(std::string_view key) {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        return hash == 0 ? 1 : hash;
    }

    // The slot holding `key`, or the free slot where it belongs. There always is a free
    // slot, since the array is at most half full.
    std::size_t position(std::string_view key, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash & mask;
        while (slots_[at].hash != 0 && (slots_[at].hash != hash || slots_[at].key != key)) {
            at = (at + 1) & mask;
        }
        return at;
    }

    void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
        for (Slot& slot : old) {
            if (slot.hash != 0) slots_[position(slot.key, slot.hash)] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t size_ = 0;
};

// A set of texts, with the map's terms.
class TextViewSet {
public:
    void insert(std::string_view key) { map_[key] = true; }
    bool contains(std::string_view key) const { return map_.contains(key); }
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }

private:
    TextViewMap<bool> map_;
};

}  // namespace tun_service_shared
