#include "tun_service/connection/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tun_service {

void configure_allocator() {
#if defined(__GLIBC__)
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace tun_service
