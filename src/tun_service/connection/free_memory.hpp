// Hands memory the allocator holds but no longer uses back to the system. After a large
// request the freed blocks of its text and of the trees built from it sit in the
// allocator's per-thread arenas; glibc keeps them unless asked, so a few refused requests
// would keep the daemon hundreds of megabytes larger for good. Elsewhere it does nothing.
#pragma once

#include <cstddef>

namespace tun_service {

// Blocks at least this large are mapped on their own and unmapped when freed. glibc's
// default raises this threshold after the first large free, after which request buffers
// land in the per-thread arenas and stay resident long after they are freed.
inline constexpr std::size_t kOwnMappingFrom = 1024 * 1024;

// Run once at process start, before any thread: fixes the threshold above.
void configure_allocator();

// Requests at least this long are followed by a release.
inline constexpr std::size_t kReleaseAfterRequestSize = 1024 * 1024;

void release_free_memory();

}  // namespace tun_service
