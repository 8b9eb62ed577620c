#include "tun_service/session/end_process_group.hpp"

#include <signal.h>

#include <algorithm>

#include "common/deadline.hpp"

namespace tun_service {

namespace {

// Watches the members until none is left or the time is up; the last members seen (nothing
// when they could never be seen). `members` are the ones seen before the signal: with a wait
// for their exit, the first look comes after it, since right after a signal they have rarely
// ended yet.
std::optional<std::vector<pid_t>> watch_until_gone(const ProcessGroupAccess& group,
                                                   std::optional<std::vector<pid_t>> members,
                                                   std::chrono::milliseconds limit,
                                                   std::chrono::milliseconds poll_interval) {
    const auto deadline = common::deadline_after(limit);
    for (bool first = true;; first = false) {
        const bool wait_first = first && group.wait_for_exit && members && !members->empty();
        if (!wait_first) {
            if (auto seen = group.live_members()) members = std::move(seen);
            if (members && members->empty()) return members;
            if (common::has_passed(deadline)) return members;
        }
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(std::min<common::MonotonicClock::duration>(
            poll_interval, common::time_left(deadline)));
        if (group.wait_for_exit && members) {
            group.wait_for_exit(*members, pause);
        } else {
            common::sleep_until_sooner(poll_interval, deadline);
        }
    }
}

}  // namespace

std::vector<pid_t> end_process_group(const ProcessGroupAccess& group, const ProcessGroupTimes& times) {
    auto members = group.live_members();
    if (members && members->empty()) return {};
    if (!group.signal(SIGTERM)) return {};
    auto left = watch_until_gone(group, std::move(members), times.grace, times.poll_interval);
    if (left && left->empty()) return {};
    if (!group.signal(SIGKILL)) return {};
    left = watch_until_gone(group, std::move(left), times.kill_wait, times.poll_interval);
    return left ? std::move(*left) : std::vector<pid_t>{};
}

std::string pid_list_text(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(pid);
    }
    return text;
}

}  // namespace tun_service
