// launch_session: turns a finished configuration into a running proxy core.
//
// Writes "session.json" (the text byte for byte) and creates an empty "mihomo.log" in
// run_dir, both created exclusively with mode 0600; starts mihomo_path with
// "-d <run_dir> -f <run_dir>/session.json", working directory run_dir, an environment of only
// PATH and HOME (= run_dir), standard input from /dev/null, standard output and error into
// a pipe whose log pump copies them into the log under its cap (log_pump.hpp), an empty
// signal mask, default signal dispositions, a process group of its own and no other
// descriptor, and records it in "mihomo.pid" (core_record.hpp; a core that cannot be recorded
// is ended at once and the launch fails). On success it records a new ActiveSession in the
// slot and returns the SessionChild that owns the process. On failure the slot is unchanged and the caller removes the private files.
//
// The caller holds the slot's mutex through `slot_lock` for the whole call and the slot is
// empty; the lock is never released here.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session/session_child.hpp"
#include "tun_service/session_slot.hpp"

namespace tun_service {

inline constexpr std::string_view kSessionPath = "/usr/bin:/bin:/usr/sbin:/sbin";

common::Result<SessionChild> launch_session(std::optional<tun_dns::DnsContext> dns,
                                            const ServiceContext& context,
                                            std::string_view config_text,
                                            const std::unique_lock<std::mutex>& slot_lock,
                                            const SharedSessionSlot& slot);

}  // namespace tun_service
