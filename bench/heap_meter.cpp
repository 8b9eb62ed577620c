#include "heap_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::int64_t> in_use{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> baseline{0};

void grow(void* pointer) {
    if (pointer == nullptr) return;
    const auto now = in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                     static_cast<std::int64_t>(malloc_usable_size(pointer));
    auto seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void shrink(void* pointer) {
    if (pointer != nullptr) in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    void* pointer = __libc_malloc(size);
    grow(pointer);
    return pointer;
}
void* calloc(std::size_t count, std::size_t size) {
    void* pointer = __libc_calloc(count, size);
    grow(pointer);
    return pointer;
}
void* realloc(void* old_pointer, std::size_t size) {
    shrink(old_pointer);
    void* pointer = __libc_realloc(old_pointer, size);
    if (pointer == nullptr && size != 0) {
        grow(old_pointer);  // the old block is still there
        return nullptr;
    }
    grow(pointer);
    return pointer;
}
void free(void* pointer) {
    shrink(pointer);
    __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    grow(pointer);
    return pointer;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    void* pointer = memalign(alignment, size);
    if (pointer == nullptr) return 12;  // ENOMEM
    *result = pointer;
    return 0;
}
}

namespace bench {

void heap_meter_reset() {
    baseline = in_use.load();
    peak = baseline.load();
}

std::size_t heap_meter_peak_above_reset() {
    return static_cast<std::size_t>(peak.load() - baseline.load());
}

}  // namespace bench
