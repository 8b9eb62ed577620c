#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cstring>

#include "tun_service/session/process_table.hpp"

namespace tun_service {

namespace {

// The pids proc_listpids reports for (type, info); nothing when it fails. Asked twice: once
// for the size, then with room for processes started in between.
std::optional<std::vector<pid_t>> listed_pids(std::uint32_t type, std::uint32_t info) {
    const int needed = ::proc_listpids(type, info, nullptr, 0);
    if (needed < 0) return std::nullopt;
    std::vector<pid_t> pids(static_cast<std::size_t>(needed) / sizeof(pid_t) + 64);
    const int filled = ::proc_listpids(type, info, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (filled < 0) return std::nullopt;
    pids.resize(static_cast<std::size_t>(filled) / sizeof(pid_t));
    std::erase_if(pids, [](pid_t pid) { return pid <= 0; });
    return pids;
}

bool is_live(pid_t pid) {
    proc_bsdinfo info{};
    const int size = static_cast<int>(sizeof info);
    return ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, size) == size && info.pbi_status != SZOMB;
}

}  // namespace

std::optional<std::vector<pid_t>> live_group_members(pid_t group) {
    auto pids = listed_pids(PROC_PGRP_ONLY, static_cast<std::uint32_t>(group));
    if (!pids) return std::nullopt;
    std::erase_if(*pids, [](pid_t pid) { return !is_live(pid); });
    return pids;
}

std::vector<pid_t> processes_running(const std::string& program) {
    auto pids = listed_pids(PROC_ALL_PIDS, 0);
    if (!pids) return {};
    const pid_t self = ::getpid();
    std::vector<pid_t> running;
    for (const pid_t pid : *pids) {
        if (pid == self) continue;
        char path[PROC_PIDPATHINFO_MAXSIZE];
        if (::proc_pidpath(pid, path, sizeof path) <= 0) continue;
        if (program == path && is_live(pid)) running.push_back(pid);
    }
    return running;
}

}  // namespace tun_service
