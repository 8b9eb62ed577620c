#include "tun_service_shared/config/config_arena.hpp"

#include <algorithm>
#include <cstdlib>

namespace tun_service_shared {

namespace {

// Blocks double from 64 KiB up to this. Kept modest on purpose: blocks of this size come
// back from the C heap's free lists on the next call, where multi-MiB blocks tend to be
// returned to the system and faulted in afresh, which measurably slowed repeated calls.
constexpr std::size_t kLargestBlock = 256 * 1024;

}  // namespace

thread_local ArenaScope* ArenaScope::innermost_ = nullptr;

ConfigArena::~ConfigArena() {
    for (const Block& block : blocks_) std::free(reinterpret_cast<void*>(block.start));
}

void* ConfigArena::allocate_in_new_block(std::size_t bytes, std::size_t alignment) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    // A request larger than a quarter of a block gets a block of its own, so it neither
    // wastes the rest of the current block nor pushes the block size up.
    const std::size_t wanted = bytes + alignment;
    const bool own_block = wanted > next_block_size_ / 4;
    const std::size_t size = own_block ? wanted : next_block_size_;
    blocks_.reserve(blocks_.size() + 1);  // so that nothing can fail once the block exists
    void* memory = std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    const Block block{reinterpret_cast<std::size_t>(memory), size};
    blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), block,
                                    [](const Block& a, const Block& b) { return a.start < b.start; }),
                   block);
    const std::size_t at = (block.start + alignment - 1) & ~(alignment - 1);
    // After an own block, bumping goes on in the current block.
    if (own_block && limit_ != 0) return reinterpret_cast<void*>(at);
    cursor_ = at + bytes;
    limit_ = block.start + size;
    if (!own_block) next_block_size_ = std::min(next_block_size_ * 2, kLargestBlock);
    return reinterpret_cast<void*>(at);
}

bool ConfigArena::owns(const void* pointer) const {
    const auto address = reinterpret_cast<std::size_t>(pointer);
    auto after = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                  [](std::size_t at, const Block& block) { return at < block.start; });
    if (after == blocks_.begin()) return false;
    const Block& block = *--after;
    return address < block.start + block.size;
}

void* ArenaScope::allocate(std::size_t bytes, std::size_t alignment) {
    if (innermost_ != nullptr) return innermost_->arena_.allocate(bytes, alignment);
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    return ::operator new(bytes);
}

void ArenaScope::deallocate(void* pointer, std::size_t bytes, std::size_t alignment) noexcept {
    for (const ArenaScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
        if (scope->arena_.owns(pointer)) return;  // the arena's release frees it
    }
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        ::operator delete(pointer, bytes, std::align_val_t(alignment));
    } else {
        ::operator delete(pointer, bytes);
    }
}

}  // namespace tun_service_shared
