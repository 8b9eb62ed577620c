// What the parse child does to itself before it reads its input, so that a fault in the YAML
// library (which has crashed, overrun buffers and leaked on hostile text) can cost at most a
// refused request, never the root daemon's memory or privileges.
//
// In order: the resource limits below (address space, CPU time, no new descriptors, no core
// file); when running as root, no supplementary groups and the uid and gid of "nobody"; then
// the platform's way of making that final: on Linux no_new_privs (no exec can regain a
// privilege), on macOS the "pure-computation" sandbox profile of sandbox_init when the system
// still provides it (looked up at run time, so nothing is linked for it). Any step that fails
// makes the whole fail: an unconfined child never parses.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "common/client_error.hpp"

// The sanitizers reserve terabytes of address space for their shadow memory and the leak
// checker opens files and traces the process at its exit; an instrumented child keeps its
// address space and descriptors unbounded (and stays traceable) so those runs can work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSMIRA_PARSE_CHILD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSMIRA_PARSE_CHILD_SANITIZED 1
#endif
#endif

namespace tun_service {

#if defined(OSMIRA_PARSE_CHILD_SANITIZED)
inline constexpr bool kParseChildUnderSanitizer = true;
#else
inline constexpr bool kParseChildUnderSanitizer = false;
#endif

// Room for the loader on the largest accepted text (its peak is well under a quarter of
// this) while a hostile one stops at the limit instead of taking the machine's memory.
inline constexpr std::size_t kParseChildAddressSpace = 1024 * 1024 * 1024;
// A parse of the largest text takes a fraction of a second; the daemon's own wall-clock limit
// ends the child sooner, this stops it should that kill ever be missed.
inline constexpr unsigned kParseChildCpuSeconds = 10;
// Standard input, output and error only: the child opens nothing.
inline constexpr unsigned kParseChildDescriptors = 3;

// The account a root child drops to: "nobody", or the system's usual ids for it where the
// user database has no such entry.
struct ParseChildAccount {
    uid_t uid;
    gid_t gid;
};
ParseChildAccount parse_child_account();

common::Result<void> confine_parse_child();

}  // namespace tun_service
