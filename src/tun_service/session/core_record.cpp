#include "tun_service/session/core_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>  // SZOMB, which neither of the two above declares
#include <sys/proc_info.h>
#endif

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/deadline.hpp"
#include "common/fd_io.hpp"
#include "tun_service/session/private_files.hpp"
#include "tun_service/session/stop_session.hpp"

namespace tun_service {

namespace {

// The record is two decimal numbers, a space and a newline: far below this.
constexpr std::size_t kCoreRecordMaxBytes = 64;

// How long start-up waits for a killed leftover core to disappear.
constexpr auto kLeftoverKillWait = std::chrono::seconds(2);

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_our_core(const CoreIdentity& recorded) {
    return running_process(recorded.pid) == recorded;
}

bool wait_gone(const CoreIdentity& core, std::chrono::milliseconds limit) {
    const auto deadline = common::deadline_after(limit);
    while (is_our_core(core)) {
        if (common::has_passed(deadline)) return false;
        common::sleep_until_sooner(kTerminationPollInterval, deadline);
    }
    return true;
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
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return std::nullopt;
    // The command name in parentheses may hold spaces and ')'; the fields follow the last ')'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    fields >> state;  // field 3
    if (state == "Z" || state == "X" || state == "x") return std::nullopt;
    std::string field;
    for (int number = 4; number < 22 && fields >> field; ++number) {
    }
    std::string start_time;
    if (!(fields >> start_time)) return std::nullopt;  // field 22
    auto value = parse_number<std::uint64_t>(start_time);
    if (!value) return std::nullopt;
    return CoreIdentity{pid, *value};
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

void write_core_record(const RunDirectory& run_directory, pid_t pid) {
    auto identity = running_process(pid);
    if (!identity) return;
    // A record left by an earlier session is replaced, never written through.
    (void)run_directory.remove(kCoreRecordName);
    auto file = run_directory.create_private(kCoreRecordName);
    if (!file) return;
    (void)common::write_all(file.get(), core_record_text(*identity));
}

void remove_core_record(const RunDirectory& run_directory) {
    (void)run_directory.remove(kCoreRecordName);
}

void stop_leftover_core(const RunDirectory& run_directory) {
    if (auto file = run_directory.open_regular(kCoreRecordName)) {
        auto text = common::read_up_to(file.get(), kCoreRecordMaxBytes);
        std::optional<CoreIdentity> recorded = text ? parse_core_record(*text) : std::nullopt;
        if (recorded && is_our_core(*recorded)) {
            (void)::kill(recorded->pid, SIGTERM);
            if (!wait_gone(*recorded, std::chrono::duration_cast<std::chrono::milliseconds>(kTerminationGrace))) {
                // Checked again right before the signal, so a pid reused meanwhile is spared.
                if (is_our_core(*recorded)) (void)::kill(recorded->pid, SIGKILL);
                (void)wait_gone(*recorded, kLeftoverKillWait);
            }
        }
    }
    remove_core_record(run_directory);
}

}  // namespace tun_service
