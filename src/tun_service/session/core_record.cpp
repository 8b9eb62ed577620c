#include "tun_service/session/core_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "tun_service/session/end_process_group.hpp"
#include "tun_service/session/process_table.hpp"
#include "tun_service/session/stop_session.hpp"

namespace tun_service {

namespace {

// The record is two decimal numbers, a space and a newline: far below this.
constexpr std::size_t kCoreRecordMaxBytes = 64;

// How long start-up waits for a killed leftover group to disappear.
constexpr auto kLeftoverKillWait = std::chrono::seconds(2);

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string name_text(std::string_view name) { return std::string(name); }

// The identity the record holds, when it is a complete record in a regular file. Anything
// else at the name (a link, a FIFO, a directory, a partial or foreign text) names no core;
// it is cleared afterwards.
std::optional<CoreIdentity> recorded_core(const RunDirectory& run_directory) {
    common::UniqueFd file = run_directory.open_regular(kCoreRecordName);
    if (!file) return std::nullopt;
    auto text = common::read_up_to(file.get(), kCoreRecordMaxBytes);
    return text ? parse_core_record(*text) : std::nullopt;
}

// A core found at start-up (a recorded one may be gone already and have left members of its
// group behind), and whether it leads its own group.
struct Leftover {
    CoreIdentity leader;
    bool leads_group = true;
};

// Members of the gone core's group, when they can all be its: none started before it. (A pid
// is not handed out again while a group of that id has members, so a group with members under
// the core's pid is the core's own unless it emptied and was made anew since.)
bool group_left_by(const CoreIdentity& gone) {
    auto members = live_group_members(gone.pid);
    if (!members || members->empty()) return false;
    return std::ranges::all_of(*members, [&](pid_t member) {
        auto identity = running_process(member);
        return identity && identity->start_time >= gone.start_time;
    });
}

std::vector<Leftover> find_leftovers(const RunDirectory& run_directory, const std::string& core_program) {
    std::vector<Leftover> found;
    if (auto recorded = recorded_core(run_directory)) {
        if (running_process(recorded->pid) == *recorded) {
            found.push_back({*recorded, ::getpgid(recorded->pid) == recorded->pid});
        } else if (running_process(recorded->pid) == std::nullopt && group_left_by(*recorded)) {
            found.push_back({*recorded, true});
        }
    }
    for (const pid_t pid : processes_running(core_program)) {
        auto identity = running_process(pid);
        if (!identity) continue;
        const bool known = std::ranges::any_of(found, [&](const Leftover& core) { return core.leader == *identity; });
        if (!known) found.push_back({*identity, ::getpgid(pid) == pid});
    }
    return found;
}

// A core that does not lead its own group (started by an older service, in the service's
// group) is ended alone: its group is not its own to signal.
ProcessGroupAccess leftover_group(const Leftover& core) {
    const pid_t pid = core.leader.pid;
    ProcessGroupAccess access;
    access.signal = [core, pid](int signal_number) {
        // Checked right before each signal: the pid must still be the core, or, once the core
        // is gone and its pid free, the group must still have members.
        const auto now = running_process(pid);
        if (now && *now != core.leader) return false;
        if (!core.leads_group) return now.has_value() && ::kill(pid, signal_number) == 0;
        if (!now) {
            auto members = live_group_members(pid);
            if (!members || members->empty()) return false;
        }
        (void)::kill(-pid, signal_number);
        return true;
    };
    access.live_members = [core, pid]() -> std::optional<std::vector<pid_t>> {
        if (core.leads_group) return live_group_members(pid);
        if (running_process(pid) == core.leader) return std::vector<pid_t>{pid};
        return std::vector<pid_t>{};
    };
    return access;
}

// Removes whatever is at `name`; an empty directory goes too, anything else that stays is
// the error.
common::Result<void> clear_entry(const RunDirectory& run_directory, std::string_view name) {
    const std::string entry = name_text(name);
    if (run_directory.remove(name) || errno == ENOENT) return {};
    struct stat status{};
    if (::fstatat(run_directory.fd(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        ::unlinkat(run_directory.fd(), entry.c_str(), AT_REMOVEDIR) == 0) {
        return {};
    }
    return common::fail(common::last_os_failure("clear TUN core record " + entry));
}

}  // namespace

std::optional<CoreIdentity> running_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    proc_bsdinfo info{};
    const int size = static_cast<int>(sizeof info);
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, size) != size) return std::nullopt;
    if (info.pbi_status == SZOMB) return std::nullopt;
    return CoreIdentity{pid, static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000u + info.pbi_start_tvusec};
#else
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto line = common::read_up_to(file.get(), 4096);
    if (!line) return std::nullopt;
    auto stat = parse_proc_stat(*line);
    if (!stat || stat->ended()) return std::nullopt;
    return CoreIdentity{pid, stat->start_time};
#endif
}

std::string core_record_text(const CoreIdentity& core) {
    return std::to_string(core.pid) + " " + std::to_string(core.start_time) + "\n";
}

std::optional<CoreIdentity> parse_core_record(std::string_view text) {
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto pid = parse_number<pid_t>(text.substr(0, space));
    auto start = parse_number<std::uint64_t>(text.substr(space + 1));
    if (!pid || *pid <= 0 || !start) return std::nullopt;
    return CoreIdentity{*pid, *start};
}

common::Result<void> write_core_record(const RunDirectory& run_directory, pid_t pid) {
    auto identity = running_process(pid);
    if (!identity) return {};  // already ended: nothing is left to find
    const std::string partial = name_text(kCoreRecordPartialName);
    const std::string record = name_text(kCoreRecordName);
    // What an earlier write left under the temporary name is never written through.
    (void)run_directory.remove(kCoreRecordPartialName);
    common::UniqueFd file = run_directory.create_private(kCoreRecordPartialName);
    if (!file) return common::fail(common::last_os_failure("record TUN proxy core"));
    auto failed = [&](common::ClientError error) {
        file.reset();
        (void)run_directory.remove(kCoreRecordPartialName);
        return common::fail(std::move(error));
    };
    if (auto written = common::write_all(file.get(), core_record_text(*identity)); !written) {
        return failed(common::labelled("record TUN proxy core", written.error()));
    }
    // On disk before the name points at it, so no crash leaves the name on an empty file.
    if (::fsync(file.get()) != 0) return failed(common::last_os_failure("record TUN proxy core"));
    if (::renameat(run_directory.fd(), partial.c_str(), run_directory.fd(), record.c_str()) != 0) {
        return failed(common::last_os_failure("record TUN proxy core"));
    }
    return {};
}

void remove_core_record(const RunDirectory& run_directory) {
    (void)run_directory.remove(kCoreRecordName);
    (void)run_directory.remove(kCoreRecordPartialName);
}

common::Result<void> stop_leftover_core(const RunDirectory& run_directory, const std::string& core_program) {
    const ProcessGroupTimes times{std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace),
                                  kLeftoverKillWait, kTerminationPollInterval};
    // What survives even SIGKILL cannot be helped here; start-up goes on all the same.
    for (const auto& core : find_leftovers(run_directory, core_program)) (void)end_process_group(leftover_group(core), times);
    for (const auto name : {kCoreRecordName, kCoreRecordPartialName}) {
        if (auto cleared = clear_entry(run_directory, name); !cleared) return cleared;
    }
    return {};
}

}  // namespace tun_service
