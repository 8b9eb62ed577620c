// A monotonic arena for the configuration value tree, and the allocator that draws from it.
//
// The intake builds, reads and drops one tree of several hundred thousand small nodes per
// call. From an arena, building is bump allocation and dropping is one release of a few
// large blocks, instead of one malloc and one free per string, node and container.
//
// ArenaAllocator is stateless, as nlohmann::basic_json requires of its allocator: it draws
// from the arena of the innermost ArenaScope on the calling thread, and from the ordinary
// heap when the thread has none, so a value built without a scope is an ordinary value.
// Freeing a block that an arena in scope owns does nothing; anything else goes back to the
// heap. A value built inside a scope must therefore be dropped before its arena is.
//
// The scope is per thread, so threads may each use their own arena at once.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace tun_service_shared {

class ConfigArena {
public:
    ConfigArena() = default;
    ~ConfigArena();
    ConfigArena(const ConfigArena&) = delete;
    ConfigArena& operator=(const ConfigArena&) = delete;

    void* allocate(std::size_t bytes, std::size_t alignment) {
        const std::size_t padding = (alignment - (cursor_ & (alignment - 1))) & (alignment - 1);
        if (bytes + padding <= limit_ - cursor_) {
            const std::size_t at = cursor_ + padding;
            cursor_ = at + bytes;
            return reinterpret_cast<void*>(at);
        }
        return allocate_in_new_block(bytes, alignment);
    }

    bool owns(const void* pointer) const;

    // Places a T in the arena that is never destroyed: its storage goes with the arena's.
    // Only for values all of whose own allocations come from this arena too.
    template <class T, class... Args>
    T& place(Args&&... args) {
        return *::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    }

private:
    struct Block {
        std::size_t start;
        std::size_t size;
    };

    void* allocate_in_new_block(std::size_t bytes, std::size_t alignment);

    // Sorted by address, so owns() is a binary search however many blocks there are: a
    // failed load frees a whole tree, block by block.
    std::vector<Block> blocks_;
    std::size_t cursor_ = 0;
    std::size_t limit_ = 0;
    std::size_t next_block_size_ = 64 * 1024;
};

// Makes `arena` the one ArenaAllocator draws from on this thread, until the scope ends.
class ArenaScope {
public:
    explicit ArenaScope(ConfigArena& arena) : arena_(arena), outer_(innermost_) {
        innermost_ = this;
    }
    ~ArenaScope() { innermost_ = outer_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

    static void* allocate(std::size_t bytes, std::size_t alignment);
    static void deallocate(void* pointer, std::size_t bytes, std::size_t alignment) noexcept;

private:
    ConfigArena& arena_;
    ArenaScope* outer_;
    static thread_local ArenaScope* innermost_;
};

template <class T>
struct ArenaAllocator {
    using value_type = T;

    ArenaAllocator() noexcept = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(ArenaScope::allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        ArenaScope::deallocate(pointer, count * sizeof(T), alignof(T));
    }

    friend bool operator==(const ArenaAllocator&, const ArenaAllocator&) { return true; }
};

}  // namespace tun_service_shared
