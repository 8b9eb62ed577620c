// What the service reads of other processes, without ever signalling one: the live members
// of a process group, and the processes that run a given program file. A process that has
// ended and only waits to be reaped counts as gone everywhere here.
//
// The build links one of two files: process_table_proc.cpp reads Linux's /proc,
// process_table_libproc.cpp asks macOS's libproc (proc_listpids, proc_pidinfo, proc_pidpath).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tun_service {

// The live processes of the group `group`, or nothing when the table cannot be read.
std::optional<std::vector<pid_t>> live_group_members(pid_t group);

// The live processes, this one aside, whose program file is `program` (an absolute path).
std::vector<pid_t> processes_running(const std::string& program);

#if !defined(__APPLE__)
// One line of Linux's /proc/<pid>/stat, as far as the service reads it.
struct ProcStat {
    char state = '?';             // field 3: 'Z' (zombie) and 'X' (dead) mean ended
    pid_t group = 0;              // field 5
    std::uint64_t start_time = 0; // field 22, clock ticks since boot

    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Nothing for a line that is not one. The command name in parentheses may hold spaces and
// ')', so the fields are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);
#endif

}  // namespace tun_service
