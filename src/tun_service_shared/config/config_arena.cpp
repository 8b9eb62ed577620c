#include "tun_service_shared/config/config_arena.hpp"

#include <algorithm>
#include <cstdlib>

namespace tun_service_shared {

struct ConfigArena::Block {
    Block* older;
    std::size_t size;  // bytes after the header
};

namespace {

// Blocks double from 64 KiB up to this, so a large tree takes few blocks and the unused end
// of the newest one stays small beside the tree.
constexpr std::size_t kLargestBlock = 4 * 1024 * 1024;

constexpr std::size_t kHeaderSize =
    (sizeof(void*) * 2 + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

}  // namespace

thread_local ArenaScope* ArenaScope::innermost_ = nullptr;

ConfigArena::~ConfigArena() {
    while (newest_ != nullptr) {
        Block* older = newest_->older;
        std::free(newest_);
        newest_ = older;
    }
}

void* ConfigArena::allocate_in_new_block(std::size_t bytes, std::size_t alignment) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    // A request larger than a quarter of a block gets a block of its own, so it neither
    // wastes the rest of the current block nor pushes the block size up.
    const std::size_t wanted = bytes + alignment;
    const bool own_block = wanted > next_block_size_ / 4;
    const std::size_t size = own_block ? wanted : next_block_size_;
    void* memory = std::malloc(kHeaderSize + size);
    if (memory == nullptr) throw std::bad_alloc();
    auto* block = static_cast<Block*>(memory);
    block->size = size;
    const std::size_t start = reinterpret_cast<std::size_t>(memory) + kHeaderSize;
    const std::size_t at = (start + alignment - 1) & ~(alignment - 1);
    if (own_block && newest_ != nullptr) {
        // Keep bumping in the current block; the large one goes behind it.
        block->older = newest_->older;
        newest_->older = block;
        return reinterpret_cast<void*>(at);
    }
    block->older = newest_;
    newest_ = block;
    cursor_ = at + bytes;
    limit_ = start + size;
    if (!own_block) next_block_size_ = std::min(next_block_size_ * 2, kLargestBlock);
    return reinterpret_cast<void*>(at);
}

bool ConfigArena::owns(const void* pointer) const {
    const auto address = reinterpret_cast<std::size_t>(pointer);
    for (const Block* block = newest_; block != nullptr; block = block->older) {
        const std::size_t start = reinterpret_cast<std::size_t>(block) + kHeaderSize;
        if (address >= start && address < start + block->size) return true;
    }
    return false;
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
