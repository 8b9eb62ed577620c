// The record of the running proxy core, "mihomo.pid" in the run directory: its pid and the
// instant the system started it. A service that dies without stopping its session (killed,
// crashed) leaves the record behind, and the next start-up stops that core before it serves
// anyone, so a restart can never run a second core beside an orphaned one.
//
// A pid alone could name another process once the core is gone; the pair (pid, start time)
// names one process for the whole uptime of the machine, so only the core itself is ever
// signalled. The record lives in the root-only run directory, written only by the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tun_service/session/run_directory.hpp"

namespace tun_service {

inline constexpr std::string_view kCoreRecordName = "mihomo.pid";

struct CoreIdentity {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // in the system's own units; only compared for equality

    bool operator==(const CoreIdentity&) const = default;
};

// The identity of a live process (not one that has exited and waits to be reaped), or
// nothing when there is none with this pid or it cannot be read.
std::optional<CoreIdentity> running_process(pid_t pid);

// "<pid> <start time>\n", and back; nothing for any other text.
std::string core_record_text(const CoreIdentity& core);
std::optional<CoreIdentity> parse_core_record(std::string_view text);

// Writes the record for a just-spawned core; best effort (without it only the protection
// against an orphan is lost).
void write_core_record(const RunDirectory& run_directory, pid_t pid);

// Removes the record, ignoring every error.
void remove_core_record(const RunDirectory& run_directory);

// At start-up: if the record names a process that still runs with the recorded start time,
// ends it (SIGTERM, the stop's grace, then SIGKILL) and waits a bounded time for it to go.
// Then removes the record. Never fails: a missing or unreadable record means no core.
void stop_leftover_core(const RunDirectory& run_directory);

}  // namespace tun_service
