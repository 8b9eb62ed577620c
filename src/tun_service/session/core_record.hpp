// The record of the running proxy core, "mihomo.pid" in the run directory: its pid and the
// instant the system started it. A service that dies without stopping its session (killed,
// crashed) leaves the record behind, and the next start-up stops that core before it serves
// anyone, so a restart can never run a second core beside an orphaned one.
//
// The record is written under a temporary name and renamed into place, so at every instant
// it is complete or absent. Start-up does not rely on it alone: a service that died between
// the spawn and the rename leaves a core with no record, so every process running the
// installed core binary is a leftover too (the installation directory is root's, and only the
// service runs that binary).
//
// A pid alone could name another process once the core is gone; the pair (pid, start time)
// names one process for the whole uptime of the machine, so only the core itself is ever
// signalled, and it is checked again right before each signal. The core leads a process group
// of its own, and the whole group is ended with it. The record lives in the root-only run
// directory, written only by the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/session/run_directory.hpp"

namespace tun_service {

inline constexpr std::string_view kCoreRecordName = "mihomo.pid";
// Where the record is written before it is renamed over kCoreRecordName.
inline constexpr std::string_view kCoreRecordPartialName = "mihomo.pid.partial";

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

// Records a just-spawned core: written to kCoreRecordPartialName, flushed, then renamed into
// place. A core that has already ended is not recorded. Failure: "record TUN proxy core:
// <error>"; nothing is left under the temporary name then.
common::Result<void> write_core_record(const RunDirectory& run_directory, pid_t pid);

// Removes the record (and a temporary one), ignoring every error.
void remove_core_record(const RunDirectory& run_directory);

// At start-up: ends the core the record names, if it still runs with the recorded start time
// (or, once it is gone, what is left of its group), and every process running `core_program`,
// each with its whole group (SIGTERM, the stop's grace, SIGKILL, then a bounded wait). Then
// clears the record's two names whatever is there: a file of any content, a link, a FIFO or
// an empty directory is removed. Fails only when an entry there cannot be removed (a
// directory that is not empty): "clear TUN core record <name>: <error>", after every
// leftover has been ended.
common::Result<void> stop_leftover_core(const RunDirectory& run_directory, const std::string& core_program);

}  // namespace tun_service
