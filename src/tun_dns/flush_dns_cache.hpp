// flush_dns_cache: empties the macOS DNS caches by running "/usr/bin/dscacheutil -flushcache"
// and then "/usr/bin/killall -HUP mDNSResponder", each within 1 second of its start, with all
// standard streams on the null device. Runs on the calling thread and reaps every process it
// starts before returning. A failure of the first command means the second is not run.
#pragma once

#include <string>
#include <vector>

#include "common/client_error.hpp"

namespace tun_dns {

struct FlushCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// The two commands above, in order.
std::vector<FlushCommand> default_flush_commands();

common::Result<void> flush_dns_cache();

// The same with other programs, so tests can hand it small scripts.
common::Result<void> flush_dns_cache_with(const std::vector<FlushCommand>& commands);

}  // namespace tun_dns
