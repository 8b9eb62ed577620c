// The egress interface the kernel would use for a DNS server, asked from the routing table
// with "/sbin/route -n get [-inet6] <address>".
//
// route_interface runs one child on the calling thread, gives it 1 second from its start
// (and the 10 ms poll after it), ends the wait at its exit, kills it when it overstays and always reaps it before returning; a
// tool that keeps its output pipe full cannot stretch that second. Only the exit status and
// the first output line starting with "interface:" are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/client_error.hpp"

namespace tun_dns {

inline constexpr const char* kRouteProgram = "/sbin/route";

// Non-empty, and only ASCII letters, digits, "-", "." and "_". No length limit.
bool valid_interface(std::string_view name);

common::Result<std::string> route_interface(const std::string& address);

// The same with another program in place of "/sbin/route" (tests hand it a script).
common::Result<std::string> route_interface_with(const std::string& program, const std::string& address);

// The interface named by the tool's output: the value of the first line that starts with
// "interface:" after trimming, itself trimmed; nothing when no line matches or the value is
// not a valid interface.
std::optional<std::string> interface_from_route_output(std::string_view output);

}  // namespace tun_dns
