// Ending a process group: SIGTERM to the whole group, a grace while its live members are
// watched, then SIGKILL to what is left and a short wait for it to go. The proxy core leads a
// group of its own, so whatever it starts (scripts, helpers) ends with it.
//
// Only the timing is decided here. The caller says how the group is signalled (including the
// check that it still names the same group, made right before each signal) and how its live
// members are seen, so the decisions are tested without processes. Never fails: what could
// not be ended is the result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tun_service {

struct ProcessGroupAccess {
    // Sends the signal to the group; false when the group is no longer known to be the one
    // meant, after which nothing more is sent.
    std::function<bool(int signal_number)> signal;
    // The group's live members, or nothing when they cannot be seen.
    std::function<std::optional<std::vector<pid_t>>()> live_members;
    // Waits at most `pause` for one of `members` (the last seen) to end, returning earlier when
    // one does; unset: a plain sleep of `pause`.
    std::function<void(const std::vector<pid_t>& members, std::chrono::milliseconds pause)> wait_for_exit;
};

struct ProcessGroupTimes {
    std::chrono::milliseconds grace;          // after SIGTERM
    std::chrono::milliseconds kill_wait;      // after SIGKILL
    std::chrono::milliseconds poll_interval;  // the longest pause between two looks at the members
};

// The members still alive at the end: empty when the whole group has ended (or could not be
// seen at all, nor signalled).
std::vector<pid_t> end_process_group(const ProcessGroupAccess& group, const ProcessGroupTimes& times);

// "12, 34": the pids of a report.
std::string pid_list_text(const std::vector<pid_t>& pids);

}  // namespace tun_service
