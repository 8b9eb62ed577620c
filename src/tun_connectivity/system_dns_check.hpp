// wait_for_system_dns: waits until the macOS default resolver points only at 127.0.0.1, the
// proxy core's DNS listener, as "/usr/sbin/scutil --dns" reports it.
//
// scutil is run repeatedly (each run at most 1 second, attempts at least 100 ms apart) until
// its output shows the switch or the deadline passes; the failure message then names the
// reason the last attempt left. Blocks the calling thread; every scutil it starts is reaped
// before it returns. It reads the system state and never changes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/client_error.hpp"
#include "common/deadline.hpp"

namespace tun_connectivity {

inline constexpr std::string_view kScutilProgram = "/usr/sbin/scutil";

// One "resolver #" section of the scutil output, in the part before the scoped queries.
struct ResolverSection {
    bool domain_specific = false;
    std::vector<std::string> nameservers;  // in output order
};

// The sections of `scutil --dns` output (any bytes; invalid UTF-8 is replaced).
std::vector<ResolverSection> parse_resolver_sections(std::string_view scutil_output);

// True when the first section that is not domain-specific and names a nameserver names
// only "127.0.0.1".
bool default_resolver_switched(std::string_view scutil_output);

common::Result<void> wait_for_system_dns(common::Instant deadline);

// The same with another program in place of scutil, so tests can hand it a script.
common::Result<void> wait_for_system_dns_with(const std::string& scutil_program,
                                              common::Instant deadline);

}  // namespace tun_connectivity
