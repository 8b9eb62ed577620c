#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <memory>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/session/process_table.hpp"

namespace tun_service {

namespace {

// A stat line is a few hundred bytes; a command name is at most 16.
constexpr std::size_t kStatLineLimit = 4096;

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Calls `visit` with each pid listed in /proc; false when /proc cannot be listed.
template <typename Visit>
bool for_each_pid(Visit visit) {
    std::unique_ptr<DIR, DirectoryCloser> proc(::opendir("/proc"));
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (auto pid = whole_number<pid_t>(entry->d_name); pid && *pid > 0) visit(*pid);
    }
    return true;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto line = common::read_up_to(file.get(), kStatLineLimit);
    if (!line) return std::nullopt;
    return parse_proc_stat(*line);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const auto name_end = line.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    // Fields 3 to 22 follow the name, separated by white space.
    std::string_view fields[20];
    std::size_t count = 0;
    std::string_view rest = line.substr(name_end + 1);
    while (count < std::size(fields)) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (count < std::size(fields) || fields[0].size() != 1) return std::nullopt;
    auto group = whole_number<pid_t>(fields[2]);
    auto start_time = whole_number<std::uint64_t>(fields[19]);
    if (!group || !start_time) return std::nullopt;
    return ProcStat{fields[0][0], *group, *start_time};
}

std::optional<std::vector<pid_t>> live_group_members(pid_t group) {
    std::vector<pid_t> members;
    const bool listed = for_each_pid([&](pid_t pid) {
        auto stat = read_proc_stat(pid);
        if (stat && stat->group == group && !stat->ended()) members.push_back(pid);
    });
    if (!listed) return std::nullopt;
    return members;
}

std::vector<pid_t> processes_running(const std::string& program) {
    // The kernel marks the link of a program file that was removed or replaced since.
    const std::string replaced = program + " (deleted)";
    const pid_t self = ::getpid();
    std::vector<pid_t> running;
    (void)for_each_pid([&](pid_t pid) {
        if (pid == self) return;
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        char target[4096];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        // A process that has ended has no program link any more.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return;
        const std::string_view path(target, static_cast<std::size_t>(length));
        if (path == program || path == replaced) running.push_back(pid);
    });
    return running;
}

}  // namespace tun_service
